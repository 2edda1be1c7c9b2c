/*
 * Collects facts about the machine and the process from files under a given root, from system
 * calls and from compile-time macros. Gather fills a Facts field by field through small helpers
 * that fail on their own, so one missing source does not stop the rest. Text files are read whole
 * by readText, and those made of keys and values are then scanned by eachField. Get and
 * InContainer keep their first result in a function-local static, and Get takes its container flag
 * from InContainer, so the two agree.
 */
#include "hostinfo/hostinfo.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/text.h"

namespace orvo::hostinfo {

namespace {

namespace fs = std::filesystem;

#if defined(__x86_64__)
// Fixed by the compiler's target, not by the running kernel: a 32-bit x86 build on a 64-bit
// machine still reports "386".
constexpr std::string_view buildArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view buildArch = "arm64";
#elif defined(__i386__)
constexpr std::string_view buildArch = "386";
#elif defined(__arm__)
constexpr std::string_view buildArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view buildArch = "riscv64";
#else
constexpr std::string_view buildArch = "unknown";
#endif

constexpr std::array<std::string_view, 5> cgroupMarkers = {"docker", "containerd", "kubepods", "lxc", "podman"};

// Reads to the end of the stream instead of asking for a size, since files in /proc report size 0.
// An empty file gives an empty string; nullopt means it could not be opened or read.
std::optional<std::string> readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// Calls fn(key, value) for each "key<sep>value" line, both trimmed, until it returns true.
template <class Fn>
void eachField(std::string_view text, char sep, Fn fn) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    // Splits at the first separator, so a value may contain further ones. A line without any is
    // skipped.
    auto at = line.find(sep);
    if (at == std::string_view::npos) continue;
    if (fn(base::TrimSpace(line.substr(0, at)), base::TrimSpace(line.substr(at + 1)))) return;
  }
}

std::string foldSpace(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : base::TrimSpace(s)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      blank = true;
      continue;
    }
    // A run of blanks is held back until the next visible character, so it becomes one space.
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string unquote(std::string_view v) {
  // Strips one matching pair of quotes; a lone or mismatched quote stays. Backslash escapes inside
  // are kept as written.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// "NAME VERSION_ID" from os-release.
std::string platformOf(const std::string& root) {
  auto text = readText(fs::path(root) / "etc/os-release");
  if (!text) text = readText(fs::path(root) / "usr/lib/os-release");
  if (!text) return "";
  std::string name, version;
  eachField(*text, '=', [&](std::string_view k, std::string_view v) {
    if (k == "NAME") name = base::TrimSpace(unquote(v));
    if (k == "VERSION_ID") version = base::TrimSpace(unquote(v));
    // Returning false keeps the scan going to the end, so both keys are found in either order and
    // a repeated key takes its last value.
    return false;
  });
  // The outer trim removes the joining space when the name or the version is missing.
  return std::string(base::TrimSpace(name + " " + version));
}

std::string kernelOf(const std::string& root) {
  if (auto text = readText(fs::path(root) / "proc/sys/kernel/osrelease")) return std::string(base::TrimSpace(*text));
  struct utsname u {};
  // uname describes the running kernel, so it may stand in only for the host's own root; under
  // another root the result stays empty.
  if (root == "/" && ::uname(&u) == 0) return u.release;
  return "";
}

// The first CPU entry's model; ARM kernels name it differently.
std::string cpuModelOf(const std::string& root) {
  auto text = readText(fs::path(root) / "proc/cpuinfo");
  if (!text) return "";
  // The order is a priority: each key is searched through the whole file before the next is tried.
  // A key whose first value is empty also falls through to the next.
  for (std::string_view key : {"model name", "Model", "Processor", "cpu model"}) {
    std::string model;
    eachField(*text, ':', [&](std::string_view k, std::string_view v) {
      if (k != key) return false;
      model = foldSpace(v);
      return true;
    });
    if (!model.empty()) return model;
  }
  return "";
}

uint64_t memTotalOf(const std::string& root) {
  auto text = readText(fs::path(root) / "proc/meminfo");
  if (!text) return 0;
  uint64_t kib = 0;
  eachField(*text, ':', [&](std::string_view k, std::string_view v) {
    if (k != "MemTotal") return false;
    // Parsing stops at the first non-digit, so "2048 kB" gives 2048 and the return value is
    // 2097152 bytes. Without a number kib stays 0.
    std::from_chars(v.data(), v.data() + v.size(), kib);
    return true;
  });
  return kib * 1024;
}

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the CPUs this process may run on, which can be fewer than the machine
  // has. The call fails when the kernel's mask is larger than cpu_set_t; the fallback may then
  // return 0.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return int(std::thread::hardware_concurrency());
}

std::string executablePath() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? "" : p.string();
}

std::string runtimeVersion() {
  std::string v = "g++ " __VERSION__;
#ifdef _GLIBCXX_RELEASE
  v += ", libstdc++ " + std::to_string(_GLIBCXX_RELEASE);
#endif
  return v;
}

}  // namespace

std::optional<std::string> ProcessEnv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy. A
  // variable set to nothing gives an empty string, not nullopt.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

bool Detect(const std::string& root, const EnvLookup& env) {
  std::error_code ec;
  // With ec given, a path that cannot be examined counts as absent instead of throwing.
  if (fs::exists(fs::path(root) / ".dockerenv", ec) || fs::exists(fs::path(root) / "run/.containerenv", ec))
    return true;
  for (std::string_view name : {"container", "ORVO_CONTAINER"}) {
    auto v = env(name);
    if (v && !v->empty()) return true;
  }
  auto cgroup = readText(fs::path(root) / "proc/1/cgroup");
  if (!cgroup) return false;
  for (std::string_view marker : cgroupMarkers) {
    // A marker counts anywhere in the text, so a line such as "0::/kubepods/pod1" matches by its
    // path.
    if (cgroup->find(marker) != std::string::npos) return true;
  }
  return false;
}

Facts Gather(const std::string& root, const EnvLookup& env) {
  Facts f;
  f.os = "linux";
  f.arch = buildArch;
  f.runtimeVersion = runtimeVersion();
  f.cpuCores = usableCores();
  f.pid = int(::getpid());
  f.container = Detect(root, env);
  f.executable = executablePath();
  f.platform = platformOf(root);
  f.kernel = kernelOf(root);
  f.cpuModel = cpuModelOf(root);
  f.memTotalBytes = memTotalOf(root);
  return f;
}

bool InContainer() {
  static const bool inContainer = Detect("/", ProcessEnv);
  return inContainer;
}

Facts Get() {
  static const Facts facts = [] {
    Facts f = Gather("/", ProcessEnv);
    f.container = InContainer();
    return f;
  }();
  return facts;
}

}  // namespace orvo::hostinfo
