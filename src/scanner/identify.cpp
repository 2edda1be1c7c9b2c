#include <fmt/format.h>

#include "base/paths.h"
#include "scanner/core.h"
#include "scanner/hashes.h"
#include "scanner/keys.h"
#include "scanner/sort_title.h"

namespace orvo::scanner {
namespace {

// The show an episode file belongs to, before its keys are made.
struct ShowName {
  NameParse name;
  int season = 0;
};

// The show folder is the grandparent when the parent is a season folder under a named folder,
// else the parent; a nameless show falls back to the file name before its episode marker.
ShowName ShowOf(const EpisodeParse& ep, const FoundFile& f) {
  std::string_view showFolder = f.parentDir;
  std::string_view seasonFolder;
  if (!f.grandparentDir.empty() && ParseSeasonFolder(f.parentDir).ok) {
    showFolder = f.grandparentDir;
    seasonFolder = f.parentDir;
  }
  ShowName out;
  out.name = ParseShowFolder(showFolder);
  if (out.name.title.empty()) out.name = parseOne(BeforeEpisodeMarker(StemOf(f.path)));
  if (out.name.title.empty()) out.name.title = "Unknown Series";
  out.season = ep.season;
  if (out.season == 0 && !seasonFolder.empty()) out.season = ParseSeasonFolder(seasonFolder).season;
  return out;
}

std::string EpisodeTitle(std::string_view show, int season, int episode) {
  return fmt::format("{} S{:02d}E{:02d}", show, season, episode);
}

std::string MovieTitle(std::string_view title, std::optional<int> year) {
  return year ? fmt::format("{} ({})", title, *year) : std::string(title);
}

}  // namespace

std::string displayTitle(const store::ProbedFile& file, const store::ShowPath* show) {
  if (show) return EpisodeTitle(show->ShowTitle, show->Season, file.Idx.value_or(0));
  return MovieTitle(file.Title, file.Year);
}

store::ShowPath Core::ShowPathOf(const store::Library& library, const EpisodeParse& ep, const FoundFile& f) const {
  ShowName show = ShowOf(ep, f);
  const std::string& title = show.name.title;
  std::optional<int> year = show.name.year;
  store::ShowPath sp;
  sp.ShowSortTitle = SortTitle(title);
  // ShowKey and SeasonKey of the title and year, with the sort title and its hash made once.
  std::string digits = showKeyDigits(sp.ShowSortTitle, year);
  sp.ShowKey = showKeyOf(digits);
  sp.ShowGUID = localGUID(deps.ServerID, library.ID, sp.ShowKey);
  sp.ShowTitle = title;
  sp.ShowYear = year;
  sp.ShowIDs = std::move(show.name.ids);
  sp.SeasonKey = seasonKeyOf(digits, show.season);
  sp.SeasonGUID = localGUID(deps.ServerID, library.ID, sp.SeasonKey);
  sp.Season = show.season;
  return sp;
}

std::optional<Probed> Core::IdentifyName(const store::Library& library, const FoundFile& f) {
  Probed out;
  store::ProbedFile& file = out.file;
  file.Path = f.path;
  file.SizeBytes = f.size;
  file.MtimeNs = f.mtimeNs;
  std::string_view stem = StemOf(f.path);
  if (library.Type == "show") {
    EpisodeParse ep = ParseEpisodeName(stem);
    if (!ep.ok) {
      Logger().Debug(fmt::format("Scanner: unrecognized episode naming — skipping '{}'", f.path));
      return std::nullopt;
    }
    out.show = ShowPathOf(library, ep, f);
    file.Title = ep.title.empty() ? fmt::format("Episode {}", ep.episode) : ep.title;
    file.MetadataType = "episode";
    file.SortTitle = fmt::format("{:04d} {}", ep.episode, SortTitle(file.Title));
    file.Idx = ep.episode;
  } else {
    NameParse name = ParseMovieName(stem, f.parentDir);
    file.Title = std::move(name.title);
    file.SortTitle = SortTitle(file.Title);
    file.Year = name.year;
    file.ExternalIDs = std::move(name.ids);
  }
  return out;
}

base::Result<std::optional<Probed>> Core::IdentifyOne(const store::Library& library, const FoundFile& f) {
  std::optional<Probed> out = IdentifyName(library, f);
  if (!out) return std::nullopt;
  // Only the very file the walk found is read, and that file is what the part is from then on:
  // a link swapped in after the walk, whatever its size and time, is another file.
  base::Result<FileHashes> hashes = Hashes(f.path, f.size, base::FileRule::Media(kept, library.Locations, f.Stamp()));
  if (!hashes) return std::unexpected(hashes.error());
  out->file.ContentHash = std::move(hashes->contentHash);
  out->file.MovieHash = std::move(hashes->movieHash);
  out->file.Found = {hashes->stamp, std::move(hashes->realDir)};
  if (base::Logger log = Logger(); log.Enabled(base::level::Verbose)) {
    log.Verbose(fmt::format("Scanner: identified '{}' as '{}'", f.path,
                            displayTitle(out->file, out->show ? &*out->show : nullptr)));
  }
  return out;
}

std::string Core::PathDisplayTitle(const store::Library& library, const FoundFile& f) const {
  std::string_view stem = StemOf(f.path);
  if (library.Type == "show") {
    EpisodeParse ep = ParseEpisodeName(stem);
    if (!ep.ok) return std::string(base::PathBase(f.path));
    ShowName show = ShowOf(ep, f);
    return EpisodeTitle(show.name.title, show.season, ep.episode);
  }
  NameParse name = ParseMovieName(stem, f.parentDir);
  return MovieTitle(name.title, name.year);
}

}  // namespace orvo::scanner
