/*
 * Turns the text files of a proc file system into load figures. The two CPU methods work on
 * differences: each call leaves its counters in last_ and measures against those of the call
 * before, so every call starts a new interval. The memory methods keep nothing between calls. A
 * file that cannot be read or lacks the expected fields gives no value rather than zero.
 */
#include "sysmon/gauges.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace orvo::sysmon {

namespace {

std::optional<std::string> readText(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The whitespace-separated fields of line.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string f; in >> f;) out.push_back(std::move(f));
  return out;
}

// Digits only: a sign, a decimal point or a trailing unit refuses the whole field.
std::optional<uint64_t> number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

// A "Key:   123 kB" line of meminfo, in bytes.
std::optional<int64_t> meminfoBytes(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The colon must follow directly, so a key does not match a longer name that begins with it;
    // the size test keeps that index in range.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    auto f = fields(std::string_view(line).substr(key.size() + 1));
    if (f.empty()) return std::nullopt;
    auto n = number(f[0]);
    if (!n) return std::nullopt;
    // "MemTotal: 2048 kB" gives 2048 × 1024 = 2097152.
    return int64_t(*n) * (f.size() > 1 && f[1] == "kB" ? 1024 : 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> HostGauges::CPUPercent() {
  auto text = readText(root_ + "/stat");
  if (!text || !text->starts_with("cpu ")) return std::nullopt;
  auto f = fields(std::string_view(*text).substr(0, text->find('\n')));
  // cpu user nice system idle iowait irq softirq steal ...; guest time is part of user already.
  if (f.size() < 5) return std::nullopt;
  uint64_t total = 0, idle = 0;
  for (std::size_t i = 1; i < f.size() && i <= 8; ++i) {
    auto n = number(f[i]);
    if (!n) return std::nullopt;
    total += *n;
    // Fields 4 and 5 are idle and iowait: time spent waiting for a disk counts as not busy.
    if (i == 4 || i == 5) idle += *n;
  }
  auto last = last_;
  // Stored before the checks, so a first call or a total that did not grow still sets the base for
  // the next call.
  last_ = {total, idle};
  if (!last || total <= last->first) return std::nullopt;
  double spent = double(total - last->first);
  // The counters are unsigned; an idle sum that went down would wrap to a huge number, so it
  // counts as no idle time.
  double idled = double(idle >= last->second ? idle - last->second : 0);
  // Total 1000 to 1400 and idle 800 to 1100 give (400 - 300) / 400, which is 25 percent.
  return (spent - idled) / spent * 100;
}

std::optional<HostMemory> HostGauges::Memory() const {
  auto text = readText(root_ + "/meminfo");
  if (!text) return std::nullopt;
  auto total = meminfoBytes(*text, "MemTotal");
  auto available = meminfoBytes(*text, "MemAvailable");
  if (!total || !available) return std::nullopt;
  return HostMemory{*total, *available};
}

base::Result<ProcessGauges> ProcessGauges::Open(const std::string& procRoot, int pid) {
  std::string dir = procRoot + "/" + std::to_string(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(base::PathError("stat", dir, errno));
  return ProcessGauges(std::move(dir));
}

std::optional<double> ProcessGauges::CPUPercent(int64_t nowMs) {
  auto text = readText(dir_ + "/stat");
  if (!text) return std::nullopt;
  // The command name may hold blanks and parentheses: fields count from the last ')'.
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto f = fields(std::string_view(*text).substr(close + 1));
  // After the name: state(0) ... utime(11) stime(12), in clock ticks.
  if (f.size() < 13) return std::nullopt;
  auto utime = number(f[11]), stime = number(f[12]);
  if (!utime || !stime) return std::nullopt;
  double cpuSeconds = double(*utime + *stime) / double(::sysconf(_SC_CLK_TCK));
  auto last = last_;
  last_ = {cpuSeconds, nowMs};
  if (!last || nowMs <= last->second) return std::nullopt;
  // 1.5 CPU seconds over 1000 ms give 150: several busy threads can pass 100.
  return (cpuSeconds - last->first) / (double(nowMs - last->second) / 1000) * 100;
}

std::optional<int64_t> ProcessGauges::ResidentBytes() const {
  auto text = readText(dir_ + "/statm");
  if (!text) return std::nullopt;
  auto f = fields(*text);
  // statm counts in pages, and its second field is the resident set.
  if (f.size() < 2) return std::nullopt;
  auto pages = number(f[1]);
  if (!pages) return std::nullopt;
  return int64_t(*pages) * ::sysconf(_SC_PAGESIZE);
}

}  // namespace orvo::sysmon
