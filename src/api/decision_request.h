// The request records of the playback decision route: the body and its constraints object,
// which keeps every key it does not know in AdditionalProperties.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace orvo::api {

// "http" (the client plays the file itself) or "hls".
struct DecisionRequestProtocol {
  std::string Value;
  bool Valid() const { return Value == "http" || Value == "hls"; }
};

// "burn", "embed" or "sidecar".
struct DecisionRequestConstraintsSubtitleMode {
  std::string Value;
  bool Valid() const { return Value == "burn" || Value == "embed" || Value == "sidecar"; }
};

// The client's constraints; JSON null counts as absent. Keys are matched exactly.
struct DecisionRequestConstraints {
  std::optional<int> MaxBitrateKbps;
  std::optional<int> MaxResolution;
  std::optional<bool> DirectPlay;
  std::optional<bool> DirectStream;
  std::optional<bool> DecodeFailed;
  std::optional<int> AudioStreamIndex;
  std::optional<int> SubtitleStreamIndex;
  std::optional<DecisionRequestConstraintsSubtitleMode> SubtitleMode;
  // Every other key of the object, as sent.
  std::optional<std::map<std::string, boost::json::value, std::less<>>> AdditionalProperties;

  // The kept value of key and whether there is one.
  std::pair<boost::json::value, bool> Get(std::string_view key) const;
  // Keeps a value under key (the map is made on first use).
  void Set(std::string_view key, boost::json::value v);

  // Reads the object; a known key with a value of the wrong JSON type fails.
  static base::Result<DecisionRequestConstraints> Decode(const boost::json::object& o);
  // One object with each present member and every kept key, keys sorted.
  boost::json::object Encode() const;
};

// The body of POST "/v1/playback/decisions".
struct DecisionRequest {
  std::string ItemID;  // decimal text
  DecisionRequestProtocol Protocol;
  std::optional<std::string> PartID;
  std::optional<std::string> MediaID;  // accepted and ignored
  std::optional<boost::json::object> Profile;
  std::optional<DecisionRequestConstraints> Constraints;

  // Reads a body: itemId and protocol are required texts; a value of the wrong type fails.
  static base::Result<DecisionRequest> Decode(std::string_view body);
};

}  // namespace orvo::api
