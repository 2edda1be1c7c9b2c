#!/bin/sh
# A stand-in ffmpeg for the session engine's tests. It appends its arguments to fake.calls in
# the session root and then does what fake.conf there says: fail hardware runs, write stock
# fMP4 files as its HLS output (renamed into place, like ffmpeg's temp_file flag), print an
# error line, exit with a status or hang.
#   hw_fail     text printed to standard error by a run with -init_hw_device, which then exits 1
#   stock       folder of init.mp4 and seg-N.m4s
#   init_delay  seconds slept before writing anything; "never": hang without writing
#   shift       file N of the run is stock segment N + shift
#   count       files written at most
#   err         line printed to standard error after writing
#   status      exit status
#   hang        1: sleep after writing instead of exiting
# A run that writes no HLS output (the conversion of a burnt-in subtitle file) is the real ffmpeg's.
case " $* " in
*" -f hls "*) ;;
*) exec ffmpeg "$@" ;;
esac
pattern= start=0 prev=
for a in "$@"; do
  case $prev in
    -start_number) start=$a ;;
    -hls_segment_filename) pattern=$a ;;
  esac
  prev=$a
done
out=$(dirname "$pattern")
root=$(dirname "$(dirname "$out")")
printf '%s\n' "$*" >>"$root/fake.calls"
hw_fail= stock= init_delay=0 shift=0 count=1000 err= status=0 hang=0
. "$root/fake.conf"
case " $* " in
*" -init_hw_device "*)
  if [ -n "$hw_fail" ]; then
    echo "$hw_fail" >&2
    exit 1
  fi
  ;;
esac
case $init_delay in
never) exec sleep 600 ;;
0) ;;
*) sleep "$init_delay" ;;
esac
cp "$stock/init.mp4" "$out/init.mp4"
i=0
while [ "$i" -lt "$count" ]; do
  n=$((start + i))
  src="$stock/seg-$((n + shift)).m4s"
  [ -f "$src" ] || break
  cp "$src" "$out/seg-$n.m4s.tmp" && mv "$out/seg-$n.m4s.tmp" "$out/seg-$n.m4s"
  i=$((i + 1))
done
[ -n "$err" ] && echo "$err" >&2
[ "$hang" = 1 ] && exec sleep 600
exit "$status"
