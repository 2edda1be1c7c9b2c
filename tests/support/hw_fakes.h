// Stand-ins for the host's hardware tools, shared by the transcoder's tests: an ffmpeg script
// whose answers and exit statuses each test sets and which records every argument list with its
// environment, vainfo and nvidia-smi scripts, and a builder of device trees.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orvo::testing {

namespace hwfake {

inline void writeFile(const std::filesystem::path& p, const std::string& text, bool executable = false) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (executable) ::chmod(p.c_str(), 0755);
}

inline std::vector<std::string> readLines(const std::filesystem::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace hwfake

// A folder of fake tools. ffmpeg appends "CUDA_DEVICE_ORDER<TAB>arguments" to ffmpeg.calls for
// every run, then follows the first rule whose pattern occurs in " arguments ": it prints the
// rule's answer and exits with its status, or hangs (recording its pid in hung.pids). A "held"
// rule keeps the runs it matches waiting while the test holds them (hold()), then lets them go
// on to the next rules: an ffmpeg that is slow until released. Without a matching rule it exits
// 0 silently.
class FakeTools {
 public:
  explicit FakeTools(std::filesystem::path dir) : dir_(std::move(dir)) {
    hwfake::writeFile(dir_ / "ffmpeg.rules", "");
    hwfake::writeFile(dir_ / "ffmpeg", R"(#!/bin/sh
d=$(dirname "$0")
printf '%s\t%s\n' "${CUDA_DEVICE_ORDER-}" "$*" >> "$d/ffmpeg.calls"
all=" $* "
while IFS='	' read -r pat action answer; do
  case "$all" in
    *"$pat"*)
      if [ "$action" = held ]; then
        while [ -e "$d/hold" ]; do sleep 0.05; done
        continue
      fi
      [ -n "$answer" ] && cat "$d/$answer"
      if [ "$action" = hang ]; then echo $$ >> "$d/hung.pids"; exec sleep 600; fi
      exit "$action";;
  esac
done < "$d/ffmpeg.rules"
exit 0
)",
                      true);
  }

  std::string ffmpeg() const { return (dir_ / "ffmpeg").string(); }
  const std::filesystem::path& dir() const { return dir_; }

  // A rule: runs whose arguments contain pattern print answer and exit with status ("hang":
  // never end; "held": wait while the runs are held, then follow the next rules).
  void on(const std::string& pattern, const std::string& status, const std::string& answer = "") {
    std::string file;
    if (!answer.empty()) {
      file = "answer" + std::to_string(++answers_);
      hwfake::writeFile(dir_ / file, answer);
    }
    std::ofstream(dir_ / "ffmpeg.rules", std::ios::app) << pattern << '\t' << status << '\t' << file << '\n';
  }

  // Holds the runs of "held" rules until release().
  void hold() { hwfake::writeFile(dir_ / "hold", ""); }
  void release() { std::filesystem::remove(dir_ / "hold"); }

  // Forgets every rule: ffmpeg answers nothing until new ones are set. The script itself stays
  // the same file.
  void clearRules() { hwfake::writeFile(dir_ / "ffmpeg.rules", ""); }
  // Forgets the runs recorded so far.
  void clearCalls() { std::filesystem::remove(dir_ / "ffmpeg.calls"); }

  // Answers for the version and listing runs of a build with these names.
  void inventory(const std::vector<std::string>& hwaccels, const std::vector<std::string>& encoders,
                 const std::vector<std::string>& filters, const std::vector<std::string>& bsfs = {},
                 const std::string& version = "6.1.1-fake") {
    on(" -version ", "0",
       "ffmpeg version " + version + " Copyright (c) 2000-2023 the FFmpeg developers\nbuilt with gcc\n");
    std::string hw = "Hardware acceleration methods:\n";
    for (auto& n : hwaccels) hw += n + "\n";
    on(" -hwaccels ", "0", hw + "\n");
    std::string enc = "Encoders:\n V..... = Video\n A..... = Audio\n ------\n";
    for (auto& n : encoders) enc += " V....D " + n + "              the " + n + " encoder\n";
    on(" -encoders ", "0", enc);
    std::string fil = "Filters:\n  T.. = Timeline support\n  ... = more\n";
    for (auto& n : filters) fil += " ... " + n + "            V->V       the " + n + " filter\n";
    on(" -filters ", "0", fil);
    std::string bsf = "Bitstream filters:\n";
    for (auto& n : bsfs) bsf += n + "\n";
    on(" -bsfs ", "0", bsf);
  }

  // Every ffmpeg run so far: its arguments joined by blanks.
  std::vector<std::string> calls() const { return column(1); }
  // CUDA_DEVICE_ORDER of every run, in the same order.
  std::vector<std::string> cudaOrders() const { return column(0); }
  std::vector<int> hungPids() const {
    std::vector<int> pids;
    for (auto& l : hwfake::readLines(dir_ / "hung.pids")) pids.push_back(std::stoi(l));
    return pids;
  }

  // vainfo that prints answers[node name] (exit 0), or fails for other nodes; it records
  // LIBVA_MESSAGING_LEVEL in vainfo.env.
  void vainfo(const std::vector<std::pair<std::string, std::string>>& answers) {
    for (auto& [node, text] : answers) hwfake::writeFile(dir_ / ("vainfo." + node), text);
    hwfake::writeFile(dir_ / "vainfo", R"(#!/bin/sh
d=$(dirname "$0")
printf '%s\n' "${LIBVA_MESSAGING_LEVEL-}" >> "$d/vainfo.env"
[ "$1 $2 $3" = "--display drm --device" ] || exit 2
n=$(basename "$4")
[ -f "$d/vainfo.$n" ] || { echo "vaInitialize failed" >&2; exit 1; }
cat "$d/vainfo.$n"
)",
                      true);
  }

  // nvidia-smi that prints output and exits with status.
  void nvidiaSmi(const std::string& output, int status = 0) {
    hwfake::writeFile(dir_ / "nvidia-smi.out", output);
    hwfake::writeFile(dir_ / "nvidia-smi",
                      "#!/bin/sh\n[ \"$1\" = -L ] || exit 2\ncat \"$(dirname \"$0\")/nvidia-smi.out\"\nexit " +
                          std::to_string(status) + "\n",
                      true);
  }

 private:
  std::vector<std::string> column(int i) const {
    std::vector<std::string> out;
    for (auto& l : hwfake::readLines(dir_ / "ffmpeg.calls")) {
      auto tab = l.find('\t');
      out.push_back(i == 0 ? l.substr(0, tab) : l.substr(tab + 1));
    }
    return out;
  }
  std::filesystem::path dir_;
  int answers_ = 0;
};

// A host's device folders under a root: render nodes with their vendor files, the NVIDIA
// driver's information files and its control device.
class DeviceTree {
 public:
  explicit DeviceTree(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_ / "dev/dri");
  }
  const std::filesystem::path& root() const { return root_; }
  // A render node; vendor none leaves its vendor file out.
  void renderNode(const std::string& name, std::optional<std::string> vendor) {
    hwfake::writeFile(root_ / "dev/dri" / name, "");
    if (vendor) hwfake::writeFile(root_ / "sys/class/drm" / name / "device/vendor", *vendor + "\n");
  }
  void nvidiaInfo(const std::string& bus, const std::string& model) {
    hwfake::writeFile(root_ / "proc/driver/nvidia/gpus" / bus / "information",
                      "Model: \t\t " + model + "\nIRQ:   \t\t 42\nBus Location: \t " + bus + "\n");
  }
  void nvidiaCtl() { hwfake::writeFile(root_ / "dev/nvidiactl", ""); }
  // The path of a render node as the probe names it.
  std::string node(const std::string& name) const { return (root_ / "dev/dri" / name).string(); }

 private:
  std::filesystem::path root_;
};

}  // namespace orvo::testing
