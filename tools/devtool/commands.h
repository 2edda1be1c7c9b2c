// The subcommands of orvo-devtool, each in a file of its own; argv[0] is the subcommand's name.
#pragma once

namespace orvo::devtool {

// cues FILE [--video-index N] [--duration-ms D]: the Matroska keyframe index and its copy grid.
int runCues(int argc, char** argv);
// frag INIT SEGMENT: the timing of one fMP4 media segment.
int runFrag(int argc, char** argv);
// decide [--profiles DIR] < REQUEST: the playback decision for a JSON request.
int runDecide(int argc, char** argv);
// hwprobe [--ffmpeg PATH] [--root DIR]: the transcoder's capability report, device folders under DIR.
int runHWProbe(int argc, char** argv);
// ffargs < SPEC: the ffmpeg argument list of one session run.
int runFFArgs(int argc, char** argv);

}  // namespace orvo::devtool
