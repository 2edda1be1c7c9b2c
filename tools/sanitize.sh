#!/usr/bin/env bash
# Builds with sanitizers and runs the tests: "asan" is ASan + UBSan over the whole suite (in
# ./build-asan), "tsan" is ThreadSanitizer over the suites with threads of their own (in
# ./build-tsan). No argument runs both. Any report fails the run.
#   tools/sanitize.sh [asan|tsan]...   (ORVO_JOBS: build jobs, default 2; ORVO_TEST_JOBS: ctest -j, default 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${ORVO_JOBS:-2}
test_jobs=${ORVO_TEST_JOBS:-3}
# The test packages whose code runs threads of its own or is shared by threads that its tests
# start; a new one with threads joins the list.
tsan_packages=(base events logbuf reqlog httplog listener tlsmgr discovery hostinfo db store libwatch main toolrun
  analyze analysis provider scanner scanqueue setup api transcode nowplaying auth cloud tunnel watchsync tasks webhook
  activitylog claimed)
tsan_labels="^($(IFS='|'; echo "${tsan_packages[*]}"))\$"

"$root/tools/setup.sh"

configure() {  # build dir, sanitizers
  # Merged batches, as the checked build: a sanitizer build compiles the same headers far less often.
  cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVO_SANITIZE="$2" -DORVO_UNITY=ON >/dev/null
}

run_asan() {
  local build=$root/build-asan
  configure "$build" address,undefined
  cmake --build "$build" -j "$jobs"
  # detect_leaks stays on: a test that leaks on purpose says so with __lsan_ignore_object.
  ASAN_OPTIONS=detect_leaks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$build" -j "$test_jobs" --output-on-failure --timeout 900
}

run_tsan() {
  local build=$root/build-tsan
  configure "$build" thread
  # Only the binaries of the checked suites (and the program they start).
  cmake --build "$build" -j "$jobs" --target "${tsan_packages[@]/#/tests_}"
  # tools/tsan.supp holds the reports of uninstrumented libraries, each with its reason.
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tools/tsan.supp" \
    ctest --test-dir "$build" -j "$test_jobs" --output-on-failure --timeout 900 -L "$tsan_labels"
}

modes=("$@")
((${#modes[@]})) || modes=(asan tsan)
for m in "${modes[@]}"; do
  case "$m" in
    asan) run_asan ;;
    tsan) run_tsan ;;
    *) echo "sanitize.sh: unknown mode $m (asan or tsan)" >&2; exit 2 ;;
  esac
done
