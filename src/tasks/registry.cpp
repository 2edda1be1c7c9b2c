// The ten maintenance tasks, in the order of the list, the due pass and StopAnalysisTasks.
#include "prefs/keys.h"
#include "tasks/bodies.h"
#include "tasks/task.h"

namespace orvo::tasks {

namespace {

using namespace std::chrono_literals;

// An on/off task follows its boolean preference.
void onOff(Task& t, const prefs::BoolPref& p) {
  // Key and default come from the same preference entry, so the task cannot disagree with it about
  // the default.
  t.PrefKey = p.key;
  t.defaultOn = p.def;
}

// RunBackup dates its files by day and keeps three, so at one run every 72 hours the copies reach
// back about six days.
Task backupTask() {
  Task t;
  t.Name = "backup-database";
  t.Title = "Back up databases";
  t.TitleRunning = "Backing up databases";
  t.TitleDone = "Backed up databases";
  t.Description = "Copies orvo.db and stats.db into the backup directory, keeping the last three of each.";
  t.Interval = 72h;
  onOff(t, prefs::kMaintenanceBackupDatabase);
  // Set here as for the other tasks that work on whole databases or on files tied to items and
  // parts.
  t.skipWhileScanning = true;
  t.Run = RunBackup;
  return t;
}

// The body rewrites both databases in place, which is why this task too carries the scanning flag.
Task optimizeTask() {
  Task t;
  t.Name = "optimize-database";
  t.Title = "Optimize database";
  t.TitleRunning = "Optimizing database";
  t.TitleDone = "Optimized database";
  t.Description = "Defragments and shrinks the databases. Useful after adding or removing a lot of media.";
  t.Interval = 168h;
  onOff(t, prefs::kMaintenanceOptimizeDatabase);
  t.skipWhileScanning = true;
  t.Run = runOptimize;
  return t;
}

// Leaves skipWhileScanning at its default: the body judges files by name and age alone and reads
// no item or part rows.
Task cleanImageCacheTask() {
  Task t;
  t.Name = "clean-image-cache";
  t.Title = "Clean old cache files";
  t.TitleRunning = "Cleaning old cache files";
  t.TitleDone = "Cleaned old cache files";
  // The 30 days repeat RenditionAge in the cleanup code; change both together.
  t.Description = "Removes cached image renditions older than 30 days. They regenerate on demand.";
  t.Interval = 168h;
  onOff(t, prefs::kMaintenanceCleanImageCache);
  t.Run = runCleanImageCache;
  return t;
}

// The body compares files with the item and part rows, which a scan may be changing, hence the
// scanning flag.
Task cleanBundlesTask() {
  Task t;
  t.Name = "clean-bundles";
  t.Title = "Clean bundles";
  t.TitleRunning = "Cleaning bundles";
  t.TitleDone = "Cleaned bundles";
  t.Description = "Removes artwork, cached images, and subtitle files left behind by deleted items.";
  t.Interval = 168h;
  onOff(t, prefs::kMaintenanceCleanBundles);
  t.skipWhileScanning = true;
  t.Run = runCleanBundles;
  return t;
}

// Each run hands over one batch and ends, so the interval and RefreshBatch together set how fast
// stale items are worked off.
Task periodicRefreshTask() {
  Task t;
  t.Name = "periodic-metadata-refresh";
  t.Title = "Refresh metadata";
  t.TitleRunning = "Refreshing metadata";
  t.TitleDone = "Refreshed metadata";
  t.Description = "Gradually re-fetches metadata for the longest-unrefreshed items, a small batch at a time.";
  t.Interval = 72h;
  onOff(t, prefs::kMaintenanceRefreshMetadata);
  t.Run = runPeriodicRefresh;
  return t;
}

// The body only queues scans, so "Updated libraries" means that they were queued, not that they
// have finished.
Task refreshLibrariesTask() {
  Task t;
  t.Name = "refresh-local-media";
  t.Title = "Update libraries";
  t.TitleRunning = "Updating libraries";
  t.TitleDone = "Updated libraries";
  t.Description = "Scans every library for new and changed files during the maintenance window.";
  t.Interval = 72h;
  onOff(t, prefs::kMaintenanceRefreshLibraries);
  t.Run = runRefreshLibraries;
  return t;
}

// An analysis batch task: titles "Generate …", "Generating …", "Generated …" of what it makes.
Task analysisTask(std::string name, std::string what, std::string description, const prefs::StrPref& mode,
                  std::string kind, int limit) {
  // Unlike the on/off tasks, this one takes its preference as a mode: PrefMode and defaultMode are
  // filled and PrefKey is left alone.
  Task t;
  t.Name = std::move(name);
  // With "chapter thumbnails" this gives "Generate chapter thumbnails"; what is therefore written
  // in lower case and in the plural.
  t.Title = "Generate " + what;
  t.TitleRunning = "Generating " + what;
  t.TitleDone = "Generated " + what;
  t.Description = std::move(description);
  t.Interval = 24h;
  t.PrefMode = mode.key;
  t.defaultMode = mode.def;
  t.skipWhileScanning = true;
  // kind and limit are bound into the body here, so all analysis tasks share one implementation
  // and differ only in these values.
  t.Run = runAnalysis(std::move(kind), limit);
  return t;
}

// The four analysis tasks differ in their limits, 1000 jobs here against 200 for previews, whose
// description speaks of a full decode of every file.
Task generateChapterThumbnailsTask() {
  return analysisTask("generate-chapter-thumbnails", "chapter thumbnails",
                      "Grabs one still per chapter for files that carry chapters.", prefs::kGenerateChapterThumbnails,
                      "chapters", 1000);
}

// "intro" is the kind handed to the analysis service, both to ask whether it is enabled and to run
// the backlog; it is separate from the task's name.
Task generateIntroMarkersTask() {
  return analysisTask(
      "generate-intro-markers", "intro video markers",
      "Finds the intro a season's episodes share by comparing their audio, so the player can offer Skip Intro.",
      prefs::kGenerateIntroMarkers, "intro", 300);
}

// Has the same limit of 300 as the intro task, but its own kind and preference, so either can run
// without the other.
Task generateCreditsMarkersTask() {
  return analysisTask("generate-credits-markers", "credits video markers",
                      "Finds where the closing credits start in movies and episodes, so the player can offer Skip "
                      "Credits and bring Up Next forward.",
                      prefs::kGenerateCreditsMarkers, "credits", 300);
}

// Has the smallest limit of the four, which bounds a single run; jobs left over are reported as
// remaining.
Task generatePreviewsTask() {
  return analysisTask("generate-previews", "video preview thumbnails",
                      "Extracts the frames the player shows while scrubbing. A full decode of every file — minutes "
                      "per movie.",
                      prefs::kGeneratePreviewThumbnails, "previews", 200);
}

}  // namespace

// Builds new Task values on every call, so a caller may change its list without affecting
// another's. A new task needs its factory above and a place in this list, where its position
// matters.
std::vector<Task> registry() {
  return {backupTask(),
          optimizeTask(),
          cleanImageCacheTask(),
          cleanBundlesTask(),
          periodicRefreshTask(),
          refreshLibrariesTask(),
          generateChapterThumbnailsTask(),
          generateIntroMarkersTask(),
          generateCreditsMarkersTask(),
          generatePreviewsTask()};
}

}  // namespace orvo::tasks
