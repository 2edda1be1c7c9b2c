// A film swapped for another file while ffprobe reads it, through a stand-in ffprobe that makes
// the swap and then runs the real one: the probe reads the file the scan opened and checked, not
// what the path leads to meanwhile, and what it read counts only while the path still leads to
// that file afterwards. Both on demand and in the scan's analyzing stage.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/library_file.h"
#include "pipeline_fixture.h"

namespace orvo::scanner {
namespace {

namespace fs = std::filesystem;

// Single-quoted for the shell.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class ProbeSwapTest : public PipelineTest {
 protected:
  // A stand-in ffprobe that renames the impostor over part before each run of the real ffprobe
  // (only when the impostor is still there) and, when putBack, restores both after it; each swap
  // is noted in the file swaps().
  std::string swappingFfprobe(const std::string& part, const std::string& impostor, bool putBack) {
    auto real = testmedia::CommandOutput({"sh", "-c", "command -v ffprobe"});
    EXPECT_TRUE(real) << "no ffprobe";
    std::string ffprobe = real ? real->substr(0, real->find('\n')) : "ffprobe";
    const std::string script = dir_.file("swapping-ffprobe");
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "part=" << quoted(part) << " impostor=" << quoted(impostor) << "\n"
        << "if [ -e \"$impostor\" ]; then\n"
        << "  mv \"$part\" \"$part.kept\" && mv \"$impostor\" \"$part\" || exit 90\n"
        << "  echo swapped >> " << quoted(swaps()) << "\n"
        << "fi\n"
        << quoted(ffprobe) << " \"$@\"\nstatus=$?\n";
    if (putBack) out << "mv \"$part\" \"$impostor\" && mv \"$part.kept\" \"$part\" || exit 91\n";
    out << "exit $status\n";
    out.close();
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return script;
  }
  std::string swaps() { return dir_.file("swaps"); }
};

TEST_F(ProbeSwapTest, AProbeReadsTheCheckedFileAndCountsOnlyWhileItsPathLeadsToIt) {
  struct Case {
    const char* name;
    bool onDemand;  // else the scan's analyzing stage
    bool putBack;   // the path leads to the film again once ffprobe is done
  } cases[] = {
      {"on demand, put back", true, true},
      {"on demand, swapped for good", true, false},
      {"scan, put back", false, true},
      {"scan, swapped for good", false, false},
  };
  const std::string elsewhere = dir_.file("elsewhere");
  fs::create_directories(elsewhere);
  clip("Alpha (1999).mkv", 1);  // video and audio
  const std::string film = root_ + "/Alpha (1999).mkv";
  store::Library lib = library("movie");
  scan(lib);
  const int64_t part = partAt("Alpha (1999).mkv");
  ASSERT_GT(part, 0);
  const std::string streamTypes =
      "SELECT type FROM streams WHERE is_external = 0 AND part_id = " + std::to_string(part) + " ORDER BY stream_index";
  const std::string version = "SELECT probe_version FROM parts WHERE id = " + std::to_string(part);
  ASSERT_EQ(dump(streamTypes), "video|\naudio|\n");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The impostor: a film with no audio, so that its facts tell which file ffprobe read.
    const std::string impostor = elsewhere + "/impostor.mkv";
    ASSERT_EQ(testmedia::RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", media_->mp4, "-map", "0:v:0",
                                     "-c", "copy", "-metadata", "title=impostor", impostor}),
              0);
    fs::remove(swaps());
    ASSERT_TRUE(dbs_.catalogue->Exec(ctx_, "DELETE FROM streams WHERE part_id = ?", part));
    ASSERT_TRUE(dbs_.catalogue->Exec(ctx_, "UPDATE parts SET probe_version = 0 WHERE id = ?", part));
    Deps d = deps();
    d.FfprobePath = swappingFfprobe(film, impostor, c.putBack);
    rebuild(std::move(d));

    if (c.onDemand) {
      auto r = s_->AnalyzePart(ctx_, part);
      if (c.putBack) {
        EXPECT_TRUE(r) << r.error().Message();
      } else {
        EXPECT_FALSE(r);
        if (!r) {
          EXPECT_TRUE(r.error().Is(base::ErrLibraryFileChanged)) << r.error().Message();
        }
      }
    } else {
      const std::size_t logged = logs().size();
      scan(lib);
      const bool warned =
          logs().find("Scanner: analysis of '" + film + "' failed — retried next scan", logged) != std::string::npos;
      EXPECT_EQ(warned, !c.putBack);
    }
    ASSERT_TRUE(fs::exists(swaps())) << "the stand-in never swapped the file";
    if (c.putBack) {
      // The film's own facts, read through the checked descriptor while the impostor stood at
      // its path.
      EXPECT_EQ(count(version), 3);
      EXPECT_EQ(dump(streamTypes), "video|\naudio|\n");
    } else {
      // What was read is not what the path leads to now: nothing is stored, the part stays due.
      EXPECT_EQ(count(version), 0);
      EXPECT_EQ(dump(streamTypes), "");
      // The film comes back for the next case.
      fs::rename(film, impostor);
      fs::rename(film + ".kept", film);
    }
    rebuild(deps());
  }
}

}  // namespace
}  // namespace orvo::scanner
