// The plain-text server report "server-info.txt" of the log archive, and its helpers: masked
// URL lists, disk-usage lines gathered in parallel within the report's time limit, the log files
// to archive and the uptime text.
#include <malloc.h>

#include <fmt/format.h>
#include <algorithm>
#include <boost/json/object.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "api/diagnostics.h"
#include "api/server.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "config/config.h"
#include "hostinfo/hostinfo.h"
#include "identity/identity.h"
#include "logbuf/core.h"
#include "logbuf/level.h"
#include "logmask/mask.h"
#include "store/catalogue_reads.h"
#include "store/library.h"

namespace orvo::api {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// One budget for the whole report: preferences, libraries, disks and ffmpeg share the same
// context, so a slow early step leaves less time for the later ones.
constexpr auto ReportLimit = 3s;
constexpr double GiB = double(1ull << 30), MiB = double(1ull << 20);
constexpr std::string_view StackDumpPrefix = "stackdump-", StackDumpSuffix = ".txt";

// A level by name: below -4 VERBOSE, -4 to -1 DEBUG, 0 to 3 INFO, 4 to 7 WARN, 8 and up ERROR.
std::string_view levelName(int level) {
  if (level < -4) return "VERBOSE";
  if (level < 0) return "DEBUG";
  if (level < 4) return "INFO";
  if (level < 8) return "WARN";
  return "ERROR";
}

std::string orNA(std::string_view s) { return s.empty() ? "n/a" : std::string(s); }

// The error_code form returns false for a missing or unreadable path where the other overload
// would throw.
bool regularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links
}

// The number of threads of this process, from /proc; at least 1.
int threadCount() {
  // The count starts after the 8 characters of "Threads:", and atoi skips the tab before it, so
  // "Threads:", a tab and 42 give 42. If the file can't be opened, the loop never runs and 1 is
  // returned.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Threads:")) return std::max(1, std::atoi(line.c_str() + 8));
  return 1;
}

// The plain text of a preference value.
std::string prefText(std::string_view key, const boost::json::value& v) {
  // String values are printed without their JSON quotes, other types as JSON text. URLs can carry
  // credentials, so any further preference that holds them has to join the test below, or it is
  // printed unmasked.
  std::string text = v.is_string() ? std::string(v.get_string()) : base::WriteJSON(v);
  if (key == prefs::kWebhookUrls.key || key == prefs::kCustomConnections.key) text = maskURLList(text);
  return text;
}

}  // namespace

std::string maskURLList(std::string_view text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n' && text[i] != ',' && text[i] != ' ') continue;
    if (i > start) {
      std::string field(text.substr(start, i - start));
      fields.push_back(field.find("://") != std::string::npos ? logmask::URLString(field) : field);
    }
    start = i + 1;
  }
  std::string out;
  for (const auto& f : fields) out += (out.empty() ? "" : ", ") + f;
  return out;
}

std::vector<std::string> diskUsageLines(const base::Context& ctx, const std::vector<std::string>& paths,
                                        const DiskQuery& query) {
  // Shared with the query threads, which may outlive this call when a disk hangs.
  struct Lines {
    std::mutex mu;
    std::condition_variable_any cv;
    std::vector<std::string> lines;
    std::size_t pending = 0;
  };
  auto st = std::make_shared<Lines>();
  // Each line starts as "n/a" and is replaced only by a usable answer, so a late query or a total
  // of zero needs no handling of its own.
  for (const auto& p : paths) st->lines.push_back(p + ": n/a");
  st->pending = paths.size();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The thread is detached and may run on after the caller has returned, so it holds its own
    // copies of the path and the query and a share of the state. Whatever the query refers to must
    // live as long, and it must not throw, since an exception leaving a thread ends the process.
    std::thread([st, i, path = paths[i], query] {
      // Runs before the lock is taken, so a hanging disk doesn't hold up the other threads or the
      // caller.
      base::DiskUsage u = query(path);
      std::lock_guard lock(st->mu);
      if (u.totalBytes > 0) {
        double total = double(u.totalBytes), free = double(u.freeBytes);
        // With 100 GiB in total and 25 GiB free the line reads "25.0 GiB free of 100.0 GiB (75%
        // used)".
        st->lines[i] = fmt::format("{}: {:.1f} GiB free of {:.1f} GiB ({:.0f}% used)", path, free / GiB, total / GiB,
                                   (total - free) / total * 100);
      }
      // Counted down for unusable answers too; otherwise one such path would keep the caller
      // waiting until the context ends.
      --st->pending;
      st->cv.notify_all();
    }).detach();
  }
  std::unique_lock lock(st->mu);
  // Whether all queries answered or time ran out makes no difference here: the lines are valid in
  // both cases. With no paths the condition holds at once.
  ctx.Wait(lock, st->cv, [&] { return st->pending == 0; });
  return st->lines;  // a copy: later answers only change the original
}

std::vector<std::string> diagLogFiles(const std::string& logsDir) {
  std::vector<std::string> out;
  for (std::string_view component : logbuf::Components) {
    std::string file = base::JoinPath(logsDir, logbuf::FileName(component));
    for (int gen = 5; gen >= 1; --gen)
      if (std::string p = file + "." + std::to_string(gen); regularFile(p)) out.push_back(p);
    if (regularFile(file)) out.push_back(file);
  }
  // HandleDiagLogs answers an empty list with 404, so stack dumps alone never make an archive.
  if (out.empty()) return out;
  std::vector<std::string> dumps;
  std::error_code ec;
  // An error while opening or reading the folder just ends the scan; the log files and the dumps
  // found so far are still returned.
  for (fs::directory_iterator it(logsDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(StackDumpPrefix) && name.ends_with(StackDumpSuffix)) dumps.push_back(it->path().string());
  }
  // Directory order is unspecified, so the names are sorted to give a stable archive order.
  std::sort(dumps.begin(), dumps.end());
  out.insert(out.end(), dumps.begin(), dumps.end());
  return out;
}

std::string uptimeText(std::chrono::nanoseconds d) {
  // Adding half a second before the truncating division rounds to the nearest second: 59.6 s
  // becomes 60 and prints as "1m0s".
  int64_t s = (d + 500ms) / 1s;
  // Minutes come from the full count, so s may be reduced only afterwards: 93787 gives 26 hours,
  // 1563 % 60 = 3 minutes and then 7 seconds.
  int64_t h = s / 3600, m = s / 60 % 60;
  s %= 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

// Gathers the sections in order and has no error result: a section whose source is absent or fails
// prints "n/a", with the cause where there is one, and the report goes on.
std::string Server::ServerInfoText(const base::Context& parent) const {
  base::Context ctx = parent.WithTimeout(ReportLimit);
  std::string out;
  auto line = [&out](std::string_view s) {
    out += s;
    out += '\n';
  };
  auto section = [&](std::string_view title) { line(fmt::format("\n== {} ==", title)); };

  auto now = std::chrono::system_clock::now();
  // A start time of 0 counts as unset and falls back to processStart_. Both are wall-clock times,
  // so setting the clock while the server runs shifts the uptime shown.
  auto started = build_.StartedAtMs
                     ? std::chrono::system_clock::time_point(std::chrono::milliseconds(build_.StartedAtMs))
                     : processStart_;
  auto unixSeconds = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  hostinfo::Facts facts = hostinfo::Get();
  line("orvo-server " + build_.Version);
  if (!build_.Commit.empty()) line("Commit: " + build_.Commit);
  if (!build_.BuildDate.empty()) line("Built: " + build_.BuildDate);
  line("Generated: " + base::FormatRFC3339(unixSeconds(now)));
  line(fmt::format("Started: {} (uptime {})", base::FormatRFC3339(unixSeconds(started)), uptimeText(now - started)));
  line(fmt::format("Platform: {}/{} {} (kernel {}), container={}", facts.os, facts.arch, orNA(facts.platform),
                   orNA(facts.kernel), facts.container));
  line(fmt::format("CPU: {}, {} logical cores, {:.1f} GiB memory", orNA(facts.cpuModel), facts.cpuCores,
                   double(facts.memTotalBytes) / GiB));
  line(fmt::format("Runtime: {}, hardware_concurrency={}, pid {}, binary {}", facts.runtimeVersion,
                   std::thread::hardware_concurrency(), facts.pid, orNA(facts.executable)));

  section("Server");
  line("id: " + id_.serverID);
  line("name: " + cfg_.ServerName());
  line("serverHash: " + orNA(selfHash_));
  // Only the zone goes into the text; the rest of the credential must stay out of a report that
  // can be downloaded.
  auto cred = cfg_.ClaimedCredential();
  line(cred ? "claimed: yes (zone " + cred->directZone + ")" : "claimed: no");
  line(fmt::format("port: {}", currentPort()));
  line("dataDir: " + cfg_.dataDir);

  section("Logging");
  line(logCore_ ? fmt::format("files: {}, console: {}", levelName(logCore_->FileLevel()),
                              levelName(logCore_->ConsoleLevel()))
                : "files: n/a");

  section("Prefs");
  if (!store_) {
    line("n/a");
  } else if (auto prefs = PrefsSnapshot(ctx); !prefs) {
    line("n/a (" + prefs.error().Message() + ")");
  } else {
    std::vector<std::string> keys;
    for (const auto& [k, v] : *prefs) keys.emplace_back(k);
    std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) line(k + " = " + prefText(k, prefs->at(k)));
  }

  section("Libraries");
  // Starts with the server's own folders, so the disk section still has lines to show when the
  // libraries can't be read.
  std::vector<std::string> disks{cfg_.dataDir, cfg_.CacheDir(), cfg_.TranscodeDir()};
  if (!store_) {
    line("n/a");
  } else if (auto libs = store_.reads->Libraries(ctx); !libs) {
    line("n/a (" + libs.error().Message() + ")");
  } else {
    for (const auto& lib : *libs) {
      std::string folders;
      for (const auto& l : lib.Locations) folders += (folders.empty() ? "" : ", ") + l;
      line(fmt::format("{} {} '{}' ({} items) {}", lib.ID, lib.Type, lib.Title, lib.ItemCount, folders));
      disks.insert(disks.end(), lib.Locations.begin(), lib.Locations.end());
    }
  }

  section("Disk");
  // Drops empty paths and exact repeats, keeping the first, so a folder shared by two libraries
  // gets one query and one line. The comparison is textual: "/media" and "/media/" count as two.
  std::vector<std::string> unique;
  for (const auto& d : disks)
    if (!d.empty() && std::find(unique.begin(), unique.end(), d) == unique.end()) unique.push_back(d);
  for (const auto& l : diskUsageLines(ctx, unique, disk_)) line(l);

  section("ffmpeg");
  if (!sessions_.Capabilities) {
    line("n/a");
  } else {
    transcode::Capabilities caps = sessions_.Capabilities(ctx);
    line("path: " + orNA(caps.FFmpegPath));
    line("version: " + orNA(caps.FFmpegVersion));
    if (caps.Devices.empty()) line("hardware: none (software only)");
    for (const auto& d : caps.Devices)
      line(fmt::format("hardware: {} ({}) h264={} hevc={} decode={}", d.Label, d.ID, d.H264, d.HEVC, d.Decode));
  }

  section("C++ runtime");
  line(fmt::format("threads: {}", threadCount()));
  // Large blocks mapped directly are in neither uordblks nor arena, so hblkhd is added to both.
  // With 30 MiB used of a 40 MiB arena and 10 MiB mapped, the line shows 40.0 in use and 50.0 from
  // the OS.
  struct mallinfo2 mi = ::mallinfo2();
  line(fmt::format("heap: {:.1f} MiB in use, {:.1f} MiB from the OS", double(mi.uordblks + mi.hblkhd) / MiB,
                   double(mi.arena + mi.hblkhd) / MiB));
  return out;
}

}  // namespace orvo::api
