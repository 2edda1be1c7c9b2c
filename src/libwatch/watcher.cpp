#include "libwatch/watcher.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <iterator>
#include <optional>
#include <utility>

#include "base/guarded.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/wake.h"
#include "events/names.h"
#include "prefs/keys.h"
#include "store/library.h"
#include "store/prefs.h"
#include "store/store.h"

namespace orvo::libwatch {

namespace {

// A flush of more entries than this under one location scans the location instead.
constexpr std::size_t MaxEntriesPerRoot = 16;

// Whether path leads to a folder, which st then describes.
bool dirAt(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode); }

bool isDir(const std::string& path) {
  struct stat st {};
  return dirAt(path, st);
}

bool isLimit(const base::Error& err) { return err.Code() == ENOSPC || err.Code() == EMFILE || err.Code() == ENFILE; }

// The entry directly under root that holds path (path itself when it lies directly under root);
// none for root itself and for a path below a hidden or "@" folder, which is not watched.
std::optional<std::string> topEntry(const std::string& root, const std::string& path) {
  auto rel = base::RelPath(root, path);
  if (!rel || *rel == ".") return std::nullopt;
  std::string_view first;
  for (std::string_view rest = *rel; !rest.empty();) {
    auto slash = rest.find('/');
    std::string_view step = rest.substr(0, slash);
    if (step.starts_with('.') || step.starts_with('@')) return std::nullopt;
    if (first.empty()) first = step;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return base::JoinPath(root, first);
}

using MountSet = std::set<std::pair<std::string, std::string>>;

// Whether one of the mounts lies at or above path.
bool mountOver(const MountSet& mounts, const std::string& path) {
  return std::any_of(mounts.begin(), mounts.end(), [&](const auto& m) { return base::PathWithin(m.first, path); });
}

// The kind of an activity event; empty for any other.
std::string_view activityKind(const events::Event& ev) {
  if (ev.type != events::kActivity || !ev.data || !ev.data->is_object()) return {};
  const auto& data = ev.data->get_object();
  auto kind = data.find("kind");
  if (kind == data.end() || !kind->value().is_string()) return {};
  return kind->value().get_string();
}

// A scan of a library looks at its locations' folders first.
bool scanStarted(const events::Event& ev) { return activityKind(ev) == "scan.started"; }

// Library changes and a change of "watchLibraryFolders" call for a rebuild.
bool wantsRebuild(const events::Event& ev) {
  if (!ev.data || !ev.data->is_object()) return false;
  const auto& data = ev.data->get_object();
  if (ev.type == events::kActivity) {
    auto k = activityKind(ev);
    return k == "library.created" || k == "library.updated" || k == "library.deleted";
  }
  if (ev.type == events::kPrefsChanged) {
    auto keys = data.find("keys");
    if (keys == data.end() || !keys->value().is_array()) return false;
    for (const auto& k : keys->value().get_array())
      if (k.is_string() && k.get_string() == prefs::kWatchLibraryFolders.key) return true;
  }
  return false;
}

}  // namespace

void Watcher::Generation::end() {
  if (fsw) fsw->Close();
  if (reader.joinable()) reader.join();
  fsw.reset();
}

Watcher::Watcher(Deps deps) : d_(std::move(deps)) {}

Watcher::~Watcher() { close(); }

libwatch::Status Watcher::Status() const {
  std::lock_guard lock(mu_);
  libwatch::Status s{current_.fsw != nullptr, 0, 0, limitHit_ ? "watch limit reached" : "", 0};
  // The watches in force, not those once set: a folder removed or unmounted is no longer one.
  if (current_.fsw) s.Folders = int64_t(current_.fsw->Count());
  std::set<int64_t> libraries;
  for (const Root& r : roots_) {
    if (r.watched) {
      libraries.insert(r.libraryID);
    } else {
      ++s.Missing;
    }
  }
  s.Libraries = int64_t(libraries.size());
  return s;
}

void Watcher::Run(const base::Context& ctx) {
  // Subscribed before the first build, so that no change published meanwhile is lost.
  std::optional<events::Subscription> sub;
  if (d_.Bus)
    sub = d_.Bus->SubscribeFuncN(
        16,
        events::Filter({events::kActivity, events::kPrefsChanged},
                       [](const events::Event& ev) { return wantsRebuild(ev) || scanStarted(ev); }),
        [wake = wake_] { wake->Notify(); });
  rebuild(ctx, false);
  std::jthread timers(
      [this](std::stop_token stop) { base::RunTask(d_.Log, "Watcher: timers", [&] { runTimers(stop); }); });
  auto nextCheck = std::chrono::steady_clock::now() + d_.Recheck;
  while (!ctx.Done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= nextCheck) {
      recheck(false);
      nextCheck = now + d_.Recheck;
      continue;
    }
    wake_->Wait(ctx, nextCheck - now);
    bool changed = false, scanning = false;
    while (sub) {
      auto ev = sub->Queue().TryPop();
      if (!ev) break;
      (scanStarted(*ev) ? scanning : changed) = true;
    }
    if (changed && !ctx.Done()) rebuild(ctx, false);
    int due = 0;
    {
      std::lock_guard lock(mu_);
      due = std::exchange(recheckDue_, 0);
    }
    if ((due > 0 || scanning) && !ctx.Done()) recheck(due == 2);
  }
  if (sub) sub->Cancel();
  timers.request_stop();
  timers.join();
  close();
}

bool Watcher::enabled(const base::Context& ctx) const {
  return store::StorePrefs(*d_.Store).Get(ctx, prefs::kWatchLibraryFolders);
}

void Watcher::rebuild(const base::Context& ctx, bool forced) {
  bool on = enabled(ctx);
  auto libraries = d_.Store->LibraryFolders(ctx);
  if (!libraries) {
    d_.Log.Warn(fmt::format("Watcher: listing libraries failed: {}", libraries.error().Message()));
    return;
  }
  std::vector<std::string> entries;
  for (const store::Library& l : *libraries)
    for (const std::string& loc : l.Locations) entries.push_back(fmt::format("{}:{}", l.ID, base::CleanPath(loc)));
  std::sort(entries.begin(), entries.end());
  std::string signature = on ? "on|" : "off|";
  for (std::size_t i = 0; i < entries.size(); ++i) signature += (i ? "|" : "") + entries[i];
  bool unchanged;
  {
    std::lock_guard lock(mu_);
    unchanged = !forced && signature == signature_ && on == (current_.fsw != nullptr);
  }
  if (unchanged) {
    d_.Log.Verbose("Watcher: libraries changed, the watched locations did not — nothing to rebuild");
    return;
  }

  if (!on) {
    Generation old;
    {
      std::lock_guard lock(mu_);
      old = replaceLocked(nullptr, {}, false, signature);
    }
    old.end();
    d_.Log.Info("Watcher: off (watchLibraryFolders)");
    return;
  }

  mounts_ = MountPoints();
  hostinfo::MountTable disks;
  std::vector<Tree> trees;
  std::vector<Root> roots;  // those out of reach first, watched when they come back
  for (const store::Library& l : *libraries) {
    for (const std::string& loc : l.Locations) {
      std::string path = base::CleanPath(loc);
      struct stat st {};
      if (!dirAt(path, st)) {
        roots.push_back(Root{path, l.ID});
        d_.Log.Info(fmt::format("Watcher: folder '{}' of library {} unreachable — will retry", path, l.ID));
        continue;
      }
      std::string real = base::ResolvePath(path);
      // A disk away leaves a folder at its place that is not the location, also across a restart.
      if (std::string away = awayDisk(ctx, l.ID, path, disks); !away.empty()) {
        Root r{path, l.ID};
        r.real = std::move(real);
        r.lastDisk = std::move(away);
        r.stray = true;
        roots.push_back(std::move(r));
        d_.Log.Info(
            fmt::format("Watcher: '{}' of library {} now leads to another file system while its disk is "
                        "away — neither watching nor scanning it",
                        path, l.ID));
        continue;
      }
      Root r{path, l.ID, false, false, st.st_dev, st.st_ino, real};
      r.disk = disks.Of(real).Disk;
      trees.push_back(Tree{std::move(r), CollectDirs(path, d_.Log)});
    }
  }
  auto missingCount = roots.size();
  auto fsw = Notifier::Create();
  if (!fsw) {
    d_.Log.Warn(fmt::format("Watcher: unavailable — {}", fsw.error().Message()));
    return;
  }
  int64_t folders = 0;
  std::set<int64_t> watchedLibraries;
  bool limit = false;
  for (Tree& t : trees) {
    if (!limit) {
      Added a = addDirs(**fsw, t.dirs);
      folders += a.count;
      t.root.watched = a.count > 0;
      if (a.count > 0) watchedLibraries.insert(t.root.libraryID);
      if (a.limit) {
        limit = true;
        warnLimit(folders);
      }
    }
    t.root.limited = limit && !t.root.watched;
    roots.push_back(std::move(t.root));
  }
  // The deepest root that holds a path is found first.
  std::stable_sort(roots.begin(), roots.end(),
                   [](const Root& a, const Root& b) { return a.path.size() > b.path.size(); });
  auto libraryCount = int64_t(watchedLibraries.size());
  Generation old;
  {
    std::lock_guard lock(mu_);
    Notifier* raw = fsw->get();
    old = replaceLocked(std::move(*fsw), std::move(roots), limit, signature);
    current_.reader =
        std::thread([this, gen = gen_, raw] { base::RunTask(d_.Log, "Watcher: events", [&] { loop(gen, raw); }); });
  }
  old.end();
  d_.Log.Info(fmt::format("Watcher: on — {} folders in {} libraries, {} missing", folders, libraryCount, missingCount));
}

std::string Watcher::awayDisk(const base::Context& ctx, int64_t libraryID, const std::string& path,
                              hostinfo::Disks& disks) const {
  auto recorded = d_.Store->DisksUnder(ctx, libraryID, path);
  if (!recorded || recorded->empty()) return "";
  if (recorded->contains(disks.Of(base::ResolvePath(path)).Disk)) return "";
  for (const std::string& disk : *recorded)
    if (!disks.MountedAt(disk).empty()) return "";
  return *recorded->begin();
}

Watcher::Generation Watcher::replaceLocked(std::unique_ptr<Notifier> fsw, std::vector<Root> roots, bool limitHit,
                                           std::string signature) {
  Generation old = std::move(current_);
  current_ = Generation{std::move(fsw), {}};
  // Changes gathered for the old watch set are dropped without a scan.
  pending_.clear();
  ++timerEpoch_;
  timersCv_.notify_all();
  ++gen_;
  roots_ = std::move(roots);
  limitHit_ = limitHit;
  recheckDue_ = 0;
  signature_ = std::move(signature);
  return old;
}

void Watcher::close() {
  Generation old;
  {
    std::lock_guard lock(mu_);
    old = replaceLocked(nullptr, {}, false, "");
  }
  old.end();
}

Watcher::Added Watcher::addDirs(Notifier& fsw, const std::vector<std::string>& dirs) {
  Added a;
  for (const std::string& dir : dirs) {
    auto r = fsw.Add(dir);
    if (r) {
      ++a.count;
    } else if (isLimit(r.error())) {
      a.limit = true;
      break;
    }
    // Any other failure leaves that folder unwatched until the next rebuild.
  }
  return a;
}

void Watcher::warnLimit(int64_t watched) const {
  d_.Log.Warn("library watch limit reached — raise fs.inotify.max_user_watches (sysctl) or rely on periodic scans",
              {{"watched", watched}});
}

void Watcher::loop(uint64_t gen, Notifier* fsw) {
  fsw->Read([&](const NotifyEvent& ev) { handleEvent(gen, ev); },
            [&](const base::Error& err) {
              if (err.Is(ErrOverflow)) {
                overflow(gen);
              } else {
                d_.Log.Debug("library watcher error", {{"err", err.Message()}});
              }
            });
}

const Watcher::Root* Watcher::rootOfLocked(const std::string& path) const {
  for (const Root& r : roots_)
    if (base::PathWithin(r.path, path)) return &r;
  return nullptr;
}

void Watcher::handleEvent(uint64_t gen, const NotifyEvent& ev) {
  if (ev.flags == Attributes) return;
  std::string path = base::CleanPath(ev.path);
  // Looked at before the lock, as every folder walk here: a slow disk must not hold the status
  // route.
  const bool dir = (ev.flags & (Created | Lost)) && isDir(path);
  Notifier* fsw = nullptr;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || !current_.fsw) return;
    if (ev.flags & Mounts) return wantRecheckLocked(true);
    if (ev.flags & (Lost | MovedSelf)) {
      // A location's own folder whose watch ended or that was moved away: the folder at its path,
      // if any, is watched anew. A file system mounted in its place may show the same device and
      // inode numbers, so the location counts as unwatched until then.
      bool own = false;
      for (Root& r : roots_) {
        if (r.path != path) continue;
        r.watched = false;
        own = true;
      }
      if (own) return wantRecheckLocked(false);
      // A folder below it that was renamed keeps its watch, which follows it under the name its
      // parent reports as created. One whose watch ended while its path still leads to a folder
      // (a disk unmounted from it, a folder renamed over it) is watched anew, that folder alone;
      // one that is simply gone is a change its parent folder reports.
      if (!(ev.flags & Lost) || !dir || !rootOfLocked(path)) return;
    } else {
      const Root* root = rootOfLocked(path);
      if (!root) return;
      auto entry = topEntry(root->path, path);
      if (!entry) return;
      if (d_.Log.Enabled(base::level::Verbose))
        d_.Log.Verbose(fmt::format("Watcher: {} '{}'", ChangeText(ev.flags), path));
      scheduleLocked(root->libraryID, *entry);
      if (!(ev.flags & Created) || !dir) return;
    }
    // The notifier outlives this reader of its events.
    fsw = current_.fsw.get();
  }
  // A new folder is watched at once, with everything inside it.
  Added a = addDirs(*fsw, CollectDirs(path, d_.Log));
  if (!a.limit) return;
  std::lock_guard lock(mu_);
  if (gen == gen_ && !limitHit_) {
    limitHit_ = true;
    warnLimit(int64_t(fsw->Count()));
  }
}

void Watcher::scheduleLocked(int64_t libraryID, const std::string& subtree) {
  auto due = std::chrono::steady_clock::now() + d_.Quiet;
  auto [it, added] = pending_.try_emplace(libraryID);
  if (!added) {
    if (d_.Log.Enabled(base::level::Verbose))
      d_.Log.Verbose(
          fmt::format("Watcher: more changes under '{}' in library {} — quiet timer reset", subtree, libraryID));
  } else {
    d_.Log.Debug(fmt::format("Watcher: change under '{}' in library {} — waiting {} for quiet", subtree, libraryID,
                             base::FormatDuration(d_.Quiet)));
  }
  it->second.due = due;
  it->second.dirs.insert(subtree);
  ++timerEpoch_;
  timersCv_.notify_all();
}

void Watcher::runTimers(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    std::vector<Scan> scans = takeDueLocked(std::chrono::steady_clock::now());
    if (!scans.empty()) {
      // Never queue under the lock: the queue takes its own.
      lock.unlock();
      for (const Scan& s : scans) {
        d_.Log.Info(
            fmt::format("Watcher: library {} changed under '{}' — queuing a partial scan", s.libraryID, s.path));
        d_.Queue->Enqueue(s.libraryID, s.path, "watcher");
      }
      lock.lock();
      continue;
    }
    // Sleep until the earliest due flush; any schedule or replacement wakes the wait.
    auto next = std::chrono::steady_clock::time_point::max();
    for (const auto& [lib, p] : pending_) next = std::min(next, p.due);
    uint64_t seen = timerEpoch_;
    auto changed = [&] { return timerEpoch_ != seen; };
    if (pending_.empty()) {
      timersCv_.wait(lock, stop, changed);
    } else {
      timersCv_.wait_until(lock, stop, next, changed);
    }
  }
}

std::vector<Watcher::Scan> Watcher::takeDueLocked(std::chrono::steady_clock::time_point now) {
  std::vector<Scan> out;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.due > now) {
      ++it;
      continue;
    }
    int64_t libraryID = it->first;
    std::set<std::string> dirs = std::move(it->second.dirs);
    it = pending_.erase(it);
    if (!current_.fsw) continue;
    // The changed entries by location; a gone entry stands for its whole location.
    std::map<std::string, std::set<std::string>> groups;
    for (const std::string& dir : dirs) {
      const Root* root = rootOfLocked(dir);
      if (!root) continue;
      groups[root->path].insert(isDir(dir) ? dir : root->path);
    }
    std::vector<std::string> paths;
    for (auto& [rootPath, entries] : groups) {
      if (entries.size() > MaxEntriesPerRoot || entries.contains(rootPath)) {
        paths.push_back(rootPath);
      } else {
        paths.insert(paths.end(), entries.begin(), entries.end());
      }
    }
    std::sort(paths.begin(), paths.end());
    for (std::string& p : paths) out.push_back(Scan{libraryID, std::move(p)});
  }
  return out;
}

void Watcher::overflow(uint64_t gen) {
  std::set<int64_t> libraries;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_) return;
    for (const Root& r : roots_)
      if (r.ino != 0) libraries.insert(r.libraryID);  // reachable at the last look
  }
  d_.Log.Warn(fmt::format("Watcher: the kernel's event queue overflowed — full scans of {} libraries queued",
                          libraries.size()));
  for (int64_t id : libraries) d_.Queue->Enqueue(id, "", "watcher");
}

void Watcher::wantRecheckLocked(bool mountsChanged) {
  recheckDue_ = std::max(recheckDue_, mountsChanged ? 2 : 1);
  wake_->Notify();
}

void Watcher::recheck(bool mountsChanged) {
  // The mounts that came and went since the last look; the table is read at every look, so that
  // a look after a watch ended knows whether a disk went away.
  MountSet points = MountPoints(), came, went;
  std::set_difference(points.begin(), points.end(), mounts_.begin(), mounts_.end(), std::inserter(came, came.end()));
  std::set_difference(mounts_.begin(), mounts_.end(), points.begin(), points.end(), std::inserter(went, went.end()));
  mounts_ = std::move(points);
  if (mountsChanged || !came.empty() || !went.empty())
    d_.Log.Debug(fmt::format("Watcher: the mount table changed ({} mounts came or went)", came.size() + went.size()));
  // A change that shows no difference was a mount gone and back under the same numbers, which
  // may be anywhere.
  const bool anywhere = mountsChanged && came.empty() && went.empty();

  // The locations as they stand; the main loop alone replaces the watch set, so its notifier and
  // roots stay while it looks.
  struct Look {
    Root root;
    std::optional<std::pair<uint64_t, uint64_t>> now;  // the folder its path leads to
    bool same = false;
    std::optional<Rearm> rearmed;
    std::vector<std::string> scans;
    bool diskCame = false;  // a disk was mounted at or above it
    bool stray = false;
    std::string real{};
    std::string disk{};  // the disk its folder lies on now
  };
  std::vector<Look> looks;
  std::optional<hostinfo::MountTable> disks;  // read when a location needs it
  Notifier* fsw = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!current_.fsw) return;
    fsw = current_.fsw.get();
    for (const Root& r : roots_) looks.push_back(Look{r, std::nullopt, false, std::nullopt, {}});
  }
  // Where each location's path leads now, and the folders of those to watch anew, looked at
  // without the lock (a slow disk must not hold the status route or the event reader).
  for (Look& l : looks) {
    const Root& r = l.root;
    // A disk back at the end of a link on the location's path is back, whatever its number.
    l.diskCame = mountOver(came, r.path) || (!r.real.empty() && mountOver(came, r.real));
    struct stat st {};
    if (!dirAt(r.path, st)) continue;
    l.now = std::pair<uint64_t, uint64_t>(st.st_dev, st.st_ino);
    // Past the watch limit a location stays unwatched until the next rebuild.
    l.same = r.dev == st.st_dev && r.ino == st.st_ino && (r.watched || r.limited);
    auto near = [&](const auto& m) { return base::PathWithin(r.path, m.first) || base::PathWithin(m.first, r.path); };
    const bool touched =
        anywhere || std::any_of(came.begin(), came.end(), near) || std::any_of(went.begin(), went.end(), near);
    if (l.same && !touched) continue;
    l.real = base::ResolvePath(r.path);
    // A disk away leaves its mount point on the file system below, where a download tool may
    // make the location's folder again (also between two looks): a scan of that would count
    // every film of the disk as gone. The disk is told by what its file system says of itself
    // (another disk in its slot shows its device number, and the same disk may come back under
    // another); by the number only where that cannot be told. A mount gone and back under the
    // same numbers shows nowhere in the table, so it may be another disk mounted at its place.
    if (!disks) disks.emplace();
    l.disk = disks->Of(l.real).Disk;
    const std::string& wasOnDisk = r.ino != 0 ? r.disk : r.lastDisk;
    const uint64_t wasOn = r.ino != 0 ? r.dev : r.lastDev;
    const bool elsewhere = !wasOnDisk.empty() && !l.disk.empty() ? !hostinfo::SameDisk(wasOnDisk, l.disk)
                                                                 : wasOn != 0 && st.st_dev != wasOn;
    if (elsewhere && !l.diskCame && !anywhere && l.real == r.real) {
      l.stray = true;
      continue;
    }
    l.rearmed = rearm(*fsw, r.path);
    // What came is scanned once the library is quiet: the location when its path leads to
    // another folder than before (back from away, a link re-pointed), when a disk was mounted at
    // or above it, or when its own folder is watched anew (a disk gone and back under the same
    // numbers); but not when the disk it lay on went away, leaving its mount point. And a disk
    // mounted inside it.
    const bool moved = r.dev != st.st_dev || r.ino != st.st_ino;
    const bool gone = mountOver(went, r.path) && !mountOver(came, r.path);
    if (!gone && (moved || l.diskCame || l.rearmed->rootFresh)) l.scans.push_back(r.path);
    for (const auto& m : came) {
      if (m.first == r.path || !base::PathWithin(r.path, m.first)) continue;
      if (auto entry = topEntry(r.path, m.first)) l.scans.push_back(*entry);
    }
  }

  // A disk mounted while the folders were looked at can make its location seem to lead to
  // another file system: such a look is left to the next one, which the change of the table
  // asks for.
  const bool tableMoved =
      std::any_of(looks.begin(), looks.end(), [](const Look& l) { return l.stray; }) && MountPoints() != mounts_;

  std::lock_guard lock(mu_);
  if (current_.fsw.get() != fsw) return;
  if (tableMoved) wantRecheckLocked(true);
  for (const Look& l : looks) {
    if (l.stray && tableMoved) continue;
    auto it = std::find_if(roots_.begin(), roots_.end(),
                           [&](const Root& r) { return r.path == l.root.path && r.libraryID == l.root.libraryID; });
    if (it == roots_.end()) continue;
    Root& r = *it;
    if (!l.now || l.stray) {
      if (r.ino != 0) {
        if (!l.now)
          d_.Log.Info(fmt::format("Watcher: folder '{}' of library {} unreachable — will retry", r.path, r.libraryID));
        // A link re-pointed to nowhere leaves watches on the folder it led to before.
        for (const auto& [wd, dir] : fsw->WatchesUnder(r.path))
          if (rootOfLocked(dir) == &r) fsw->Remove(wd);
        r.watched = false;
        r.lastDev = r.dev;
        r.lastDisk = r.disk;
        r.dev = r.ino = 0;
        r.disk.clear();
      }
    }
    if (!l.now) {
      r.stray = false;
      // Once a disk is mounted at or above it, what its path leads to next is that disk's.
      if (l.diskCame) {
        r.lastDev = 0;
        r.lastDisk.clear();
      }
      continue;
    }
    if (l.stray) {
      if (!std::exchange(r.stray, true))
        d_.Log.Info(
            fmt::format("Watcher: '{}' of library {} now leads to another file system while its disk is "
                        "away — neither watching nor scanning it",
                        r.path, r.libraryID));
      continue;
    }
    if (!l.rearmed) continue;
    if (l.same) d_.Log.Debug(fmt::format("Watcher: a mount at or around '{}' came or went — watching it anew", r.path));
    settleLocked(*fsw, r, *l.rearmed, l.now->first, l.now->second, l.disk);
    r.real = l.real;
    r.stray = false;
    if (!l.same) {
      d_.Log.Info(fmt::format("Watcher: watching folder '{}' of library {} again — {} folders in force", r.path,
                              r.libraryID, fsw->Count()));
    }
    for (const std::string& path : l.scans) {
      d_.Log.Info(fmt::format("Watcher: '{}' of library {} came back — scanning it once the library is quiet", path,
                              r.libraryID));
      scheduleLocked(r.libraryID, path);
    }
  }
}

Watcher::Rearm Watcher::rearm(Notifier& fsw, const std::string& path) {
  // Adding a folder that is watched already answers its watch again.
  Rearm out;
  for (const auto& [wd, dir] : fsw.WatchesUnder(path)) out.before.insert(wd);
  for (const std::string& dir : CollectDirs(path, d_.Log)) {
    auto wd = fsw.Add(dir);
    if (wd) {
      if (dir == path) out.rootFresh = !out.before.contains(*wd);
      out.kept.insert(*wd);
    } else if (isLimit(wd.error())) {
      out.limit = true;
      break;
    }
  }
  return out;
}

void Watcher::settleLocked(Notifier& fsw, Root& root, const Rearm& r, uint64_t dev, uint64_t ino, std::string disk) {
  // Whatever else was watched under the path is the folder it led to before (or one unmounted
  // since) and goes, but for the watches of a location nested inside, which follow their own
  // location, and those set meanwhile for folders created since.
  for (const auto& [wd, dir] : fsw.WatchesUnder(root.path))
    if (r.before.contains(wd) && !r.kept.contains(wd) && rootOfLocked(dir) == &root) fsw.Remove(wd);
  root.watched = !r.kept.empty();
  root.limited = r.limit && r.kept.empty();
  root.dev = dev;
  root.ino = ino;
  root.disk = std::move(disk);
  if (r.limit && !limitHit_) {
    limitHit_ = true;
    warnLimit(int64_t(fsw.Count()));
  }
}

}  // namespace orvo::libwatch
