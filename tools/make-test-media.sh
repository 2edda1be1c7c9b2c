#!/usr/bin/env bash
# Makes a small set of test media from ffmpeg's generated sources (a few seconds each):
#   movie.mp4   H.264 + AAC (Japanese), two chapters, PNG cover art after the tracks
#   hdr10.mkv   HEVC 10-bit HDR10 (PQ, BT.2020, mastering display and light level in the
#               stream), English AAC stereo (default, titled) and German AC-3 5.1 audio,
#               English SubRip and forced French ASS subtitles, three titled chapters
#               (made only when this ffmpeg has libx265)
# With --film SECONDS it makes instead one film to try the server with:
#   The Movie (2019).mkv   H.264 640x360 + English AAC stereo, SECONDS long (HLS cuts 6 s
#                          segments, so 60 gives ten to seek among)
# Usage: tools/make-test-media.sh [--film SECONDS] OUTDIR    (ffmpeg from $FFMPEG, else the
# search path)
# The tests make the same set through this script, so change both knowingly.
set -euo pipefail

usage="usage: tools/make-test-media.sh [--film SECONDS] OUTDIR"
film=""
while [ $# -gt 0 ]; do
  case $1 in
  -h | --help)
    echo "$usage"
    exit 0
    ;;
  --film)
    [ $# -ge 2 ] || { echo "make-test-media.sh: --film needs a number of seconds" >&2; exit 2; }
    [[ $2 =~ ^[1-9][0-9]*$ ]] || { echo "make-test-media.sh: --film: \"$2\" is not a whole number of seconds" >&2; exit 2; }
    film=$2
    shift 2
    ;;
  --)
    shift
    break
    ;;
  -*)
    echo "make-test-media.sh: unknown flag \"$1\"" >&2
    echo "$usage" >&2
    exit 2
    ;;
  *) break ;;
  esac
done
if [ $# -ne 1 ]; then
  echo "$usage" >&2
  exit 2
fi
out=$1
ffmpeg=${FFMPEG:-ffmpeg}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ff() { "$ffmpeg" -nostdin -hide_banner -v error -y "$@"; }

if [ -n "$film" ]; then
  ff -f lavfi -i "testsrc2=s=640x360:r=24:d=$film" \
    -f lavfi -i "sine=f=440:d=$film:sample_rate=48000" \
    -map 0:v -map 1:a -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 48 \
    -c:a aac -b:a 128k -ac 2 -metadata:s:a:0 language=eng \
    "$out/The Movie (2019).mkv"
  exit 0
fi

cat >"$work/movie-chapters.txt" <<'EOF'
;FFMETADATA1
[CHAPTER]
TIMEBASE=1/1000
START=0
END=1500
title=Part one
[CHAPTER]
TIMEBASE=1/1000
START=1500
END=3000
title=Part two
EOF

ff -f lavfi -i testsrc2=s=320x180:r=25:d=3 \
  -f lavfi -i sine=f=440:d=3:sample_rate=48000 \
  -f lavfi -i color=c=red:s=64x64:d=0.04 \
  -i "$work/movie-chapters.txt" \
  -map 0:v -map 1:a -map 2:v -map_chapters 3 \
  -c:v:0 libx264 -preset ultrafast -pix_fmt yuv420p \
  -c:v:1 png -disposition:v:1 attached_pic \
  -c:a aac -b:a 96k -metadata:s:a:0 language=jpn \
  "$out/movie.mp4"

encoders=$("$ffmpeg" -hide_banner -encoders 2>/dev/null || true)
if [[ $encoders == *libx265* ]]; then
  # The first chapter starts at 41.5 ms: probes round it to 42.
  cat >"$work/hdr10-chapters.txt" <<'EOF'
;FFMETADATA1
title=Test film
[CHAPTER]
TIMEBASE=1/1000000
START=41500
END=1000000
title=  Opening  
[CHAPTER]
TIMEBASE=1/1000000
START=1000000
END=2000000
title=Middle
[CHAPTER]
TIMEBASE=1/1000000
START=2000000
END=3000000
title=End
EOF
  printf '1\n00:00:00,000 --> 00:00:01,000\nHello\n\n2\n00:00:01,500 --> 00:00:02,500\nWorld\n' >"$work/sub.srt"
  ff -f lavfi -i testsrc2=s=320x180:r=24:d=3 \
    -f lavfi -i sine=f=440:d=3 \
    -f lavfi -i sine=f=660:d=3:sample_rate=48000 \
    -i "$work/hdr10-chapters.txt" -i "$work/sub.srt" -i "$work/sub.srt" \
    -map 0:v -map 1:a -map 2:a -map 4:s -map 5:s -map_metadata 3 -map_chapters 3 \
    -c:v libx265 -preset ultrafast -pix_fmt yuv420p10le \
    -x265-params "log-level=error:hdr-opt=1:repeat-headers=1:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400" \
    -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc \
    -c:a:0 aac -c:a:1 ac3 -ac:a:1 6 -c:s:0 srt -c:s:1 ass \
    -metadata:s:a:0 language=eng -metadata:s:a:0 title=Stereo -metadata:s:a:1 language=ger \
    -metadata:s:s:0 language=eng -metadata:s:s:1 language=fre \
    -disposition:v:0 default -disposition:a:0 default -disposition:a:1 0 \
    -disposition:s:0 0 -disposition:s:1 forced \
    "$out/hdr10.mkv"
fi
