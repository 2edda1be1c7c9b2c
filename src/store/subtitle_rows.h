// Subtitle rows kept beside a part's embedded streams: sidecar files and managed downloads.
#pragma once

#include <string>

namespace orvo::store {

// One sidecar subtitle file as a stream row (indexes from 1000).
struct ExternalSubtitle {
  std::string Path;
  std::string Codec;
  std::string Language;
  std::string Title;
  bool Forced = false;
  bool Default = false;
  bool HearingImpaired = false;

  bool operator==(const ExternalSubtitle&) const = default;
};

// One subtitle downloaded by the server (indexes from 2000).
struct ManagedSubtitle {
  std::string Path;
  std::string Codec;
  std::string Language;
  bool Forced = false;
  bool HearingImpaired = false;
  std::string Source;
};

// The outcome of DeleteManagedSubtitle: the stored file (for the caller to delete) and
// whether a managed row was deleted.
struct DeletedSubtitle {
  std::string Path;
  bool Deleted = false;
};

}  // namespace orvo::store
