#!/usr/bin/env bash
# The imaging package's image stack (bench_image_lean: libturbojpeg, libpng, libwebp and its
# separable Catmull-Rom resampler) beside libvips, which it replaced, doing the same work
# (bench_image_vips, built where libvips-dev is installed):
#   the start of a program that only loads each stack (and one that also starts libvips), best
#   of 20, with its peak resident memory and the number of shared libraries it maps;
#   decoding, scaling to 600 pixels wide and encoding a 2160x3240 poster as JPEG, PNG and WebP,
#   a 3840x2160 frame as JPEG and a 1001x1503 PNG with alpha, best of 5, with the largest
#   difference per channel between the two scaled images and the share of samples that differ by
#   more than one level; once against libvips as it runs by default (its Orc vector code) and
#   once against libvips' plain C code (VIPS_NOVECTOR=1), which the resampler does not follow.
# Usage: bench/image_stack.sh [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${ORVO_BUILD_DIR:-$root/build}}
lean=$build/bench/bench_image_lean
vips=$build/bench/bench_image_vips
if [ ! -x "$vips" ]; then
  echo "image_stack: $vips is missing; install libvips-dev and configure with -DORVO_BUILD_BENCH=ON" >&2
  exit 1
fi
work=$(mktemp -d /tmp/orvo-image-stack.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$lean" "$vips" <<'PY'
import os, subprocess, sys, time
def start(*cmd):
    times, peaks = [], []
    for _ in range(20):
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd)
        _, status, _ = os.wait4(p.pid, 0)
        assert status == 0, cmd
        times.append((time.perf_counter() - t0) * 1000)
    # GNU time's own small process forks it, so the peak is the program's alone.
    for _ in range(3):
        out = subprocess.run(["/usr/bin/time", "-f", "%M", *cmd], capture_output=True, text=True).stderr
        peaks.append(int(out.split()[-1]))
    return min(times), min(peaks) / 1024
def libraries(binary):
    out = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    return sum(1 for line in out.splitlines() if "=>" in line)
lean, vips = sys.argv[1], sys.argv[2]
for label, cmd, binary in (("lean, loaded", [lean, "noop"], lean), ("libvips, loaded", [vips, "noop"], vips),
                           ("libvips, started", [vips, "init"], vips)):
    ms, mib = start(*cmd)
    print(f"{label:18s} {ms:7.2f} ms (best of 20), peak RSS {mib:5.1f} MiB, {libraries(binary)} shared libraries")
PY

ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=2160x3240,format=yuvj420p" -frames:v 1 -q:v 2 "$work/poster.jpg"
ffmpeg -nostdin -v error -y -i "$work/poster.jpg" -pix_fmt rgb24 "$work/poster.png"
ffmpeg -nostdin -v error -y -i "$work/poster.jpg" -c:v libwebp -quality 90 "$work/poster.webp"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=3840x2160,format=yuvj420p" -frames:v 1 -q:v 2 "$work/frame.jpg"
ffmpeg -nostdin -v error -y -f lavfi \
  -i "testsrc2=s=1001x1503,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='mod(X+2*Y,256)'" \
  -frames:v 1 "$work/alpha.png"
compare() {
  python3 - "$1" "$2" <<'PY'
import sys
def pixels(path):
    data = open(path, "rb").read()
    magic, size, depth, body = data.split(b"\n", 3)
    return size, body
(sa, a), (sb, b) = pixels(sys.argv[1]), pixels(sys.argv[2])
assert sa == sb, (sa, sb)
largest = [max(abs(a[i] - b[i]) for i in range(c, len(a), 3)) for c in range(3)]
over = sum(1 for x, y in zip(a, b) if abs(x - y) > 1)
print(f"largest difference R {largest[0]}, G {largest[1]}, B {largest[2]} levels; "
      f"{100 * over / len(a):.2f}% of samples differ by more than 1")
PY
}
for f in poster.jpg poster.png poster.webp frame.jpg alpha.png; do
  echo "-- $f ($(stat -c %s "$work/$f") bytes)"
  echo "lean:          $("$lean" scale "$work/$f" 600 "$work/lean.ppm" 5)"
  echo "libvips:       $("$vips" scale "$work/$f" 600 "$work/vips.ppm" 5)"
  echo "  lean vs libvips:        $(compare "$work/lean.ppm" "$work/vips.ppm")"
  VIPS_NOVECTOR=1 "$vips" scale "$work/$f" 600 "$work/vips-c.ppm" 1 > /dev/null
  echo "  lean vs libvips C code: $(compare "$work/lean.ppm" "$work/vips-c.ppm")"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
