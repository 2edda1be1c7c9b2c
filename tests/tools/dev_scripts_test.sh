#!/usr/bin/env bash
# tools/make-test-media.sh answers --help and refuses unknown flags before touching a folder;
# tools/build.sh configures a build folder only when it has none or its settings changed;
# tools/check-alone fails a batched source that does not compile on its own.
# Usage: dev_scripts_test.sh SOURCE_DIR
set -uo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# make-test-media.sh: a usage line and status 0 for --help; status 2 and the flag named for an
# unknown one; neither makes a folder of the flag's name.
cd "$work" || exit 1
out=$("$root/tools/make-test-media.sh" --help 2>&1)
rc=$?
[ $rc -eq 0 ] || fail "--help ended with status $rc"
[[ $out == "usage: tools/make-test-media.sh "* ]] || fail "--help printed: $out"
for args in "--bogus $work/media" "--film" "--film 1.5 $work/media" "" "$work/a $work/b"; do
  # shellcheck disable=SC2086
  err=$("$root/tools/make-test-media.sh" $args 2>&1 >/dev/null)
  rc=$?
  [ $rc -eq 2 ] || fail "make-test-media.sh $args ended with status $rc"
  [ -n "$err" ] || fail "make-test-media.sh $args said nothing"
done
[[ $("$root/tools/make-test-media.sh" --bogus x 2>&1) == *'unknown flag "--bogus"'* ]] || fail "the unknown flag is not named"
[ -z "$(ls -A "$work")" ] || fail "a refused call made: $(ls -A "$work")"

# build.sh: the first call configures, the same settings again do not, changed settings do.
# Ninja's dry run (-n) keeps each call from compiling anything.
build() {
  ORVO_BUILD_DIR="$work/build" ORVO_CMAKE_ARGS="$1" "$root/tools/build.sh" -n >"$work/build.log" 2>&1 ||
    fail "build.sh failed: $(tail -5 "$work/build.log")"
  grep -q "Build files have been written" "$work/build.log"
}
build "-DORVO_BUILD_BENCH=OFF" || fail "a new build folder was not configured"
build "-DORVO_BUILD_BENCH=OFF" && fail "unchanged settings configured again"
build "-DORVO_BUILD_BENCH=OFF -DORVO_UNITY=ON" || fail "changed settings were not applied"
grep -q "ORVO_UNITY:BOOL=ON" "$work/build/CMakeCache.txt" || fail "the changed setting is not in the cache"

# check-alone: a batched source that compiles only after the include of the source before it in
# its batch fails, by name, and the other passes; with its own include both pass.
alone=$work/alone
mkdir -p "$alone"
printf '#include <fcntl.h>\nint first() { return O_RDONLY; }\n' >"$alone/first.cpp"
printf 'int second() { return AT_SYMLINK_NOFOLLOW; }\n' >"$alone/second.cpp"
printf '#include "%s"\n\n#include "%s"\n' "$alone/first.cpp" "$alone/second.cpp" >"$alone/unity_0_cxx.cxx"
printf '[{"directory": "%s", "file": "%s", "command": "c++ -std=c++23 -Wall -Werror -o unity.o -c %s"}]\n' \
  "$alone" "$alone/unity_0_cxx.cxx" "$alone/unity_0_cxx.cxx" >"$alone/compile_commands.json"
out=$("$root/tools/check-alone" "$alone" 2 2>&1)
rc=$?
[ $rc -eq 1 ] || fail "check-alone passed a source that needs its batch (status $rc): $out"
grep -qx "check-alone: FAILED $alone/second.cpp" <<<"$out" || fail "check-alone did not name the source: $out"
grep -q "FAILED $alone/first.cpp" <<<"$out" && fail "check-alone failed a source that compiles alone: $out"
sed -i '1i #include <fcntl.h>' "$alone/second.cpp"
out=$("$root/tools/check-alone" "$alone" 2 2>&1) || fail "check-alone failed sources that compile alone: $out"

[ $failures -eq 0 ] && echo "dev scripts: all checks passed"
exit $((failures > 0))
