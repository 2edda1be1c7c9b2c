/*
 * Converts between the TOML text of the configuration and a Config. Decode parses the whole text
 * first and then copies the known keys over the values already in cfg, so an absent key keeps what
 * the caller had there. Encode writes the text by hand in a fixed order of sections, escaping
 * strings so that the parser accepts them again. Both sides spell out the section and key names
 * themselves, so a new setting has to be added to each. Encode sees nothing but the Config, so
 * comments and unknown keys of an earlier file are not carried over.
 */
#include "config/codec.h"

#include <toml++/toml.h>

#include <fmt/format.h>

#include "base/text.h"

namespace orvo::config {

namespace {

const char* typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    // Dates, times and date-times share one name, since no setting here takes any of them.
    default: return "date/time";
  }
}

// Builds messages such as "server.port: want an integer, have string".
base::Error typeError(std::string_view where, std::string_view want, const toml::node& got) {
  return base::Error(fmt::format("{}: want {}, have {}", where, want, typeName(got.type())));
}

// Each reader leaves the target alone when the key is absent.
base::Result<void> readString(const toml::table& t, std::string_view section, std::string_view key, std::string& out) {
  const toml::node* n = t.get(key);
  if (!n) return {};
  if (n->is_string()) {
    out = n->as_string()->get();
    return {};
  }
  return base::Fail(typeError(fmt::format("{}.{}", section, key), "a string", *n));
}

base::Result<void> readInt(const toml::table& t, std::string_view section, std::string_view key, int64_t& out) {
  const toml::node* n = t.get(key);
  if (!n) return {};
  // There is no conversion: port = 8080.0 is a float and port = "8080" a string, and both are
  // refused.
  if (n->is_integer()) {
    out = n->as_integer()->get();
    return {};
  }
  return base::Fail(typeError(fmt::format("{}.{}", section, key), "an integer", *n));
}

base::Result<void> readStrings(const toml::table& t, std::string_view section, std::string_view key,
                               std::vector<std::string>& out) {
  const toml::node* n = t.get(key);
  if (!n) return {};
  std::string where = fmt::format("{}.{}", section, key);
  const toml::array* arr = n->as_array();
  if (!arr) return base::Fail(typeError(where, "an array of strings", *n));
  // Collected aside, so a wrong element halfway leaves out untouched. An empty array is valid and
  // clears the list, unlike an absent key.
  std::vector<std::string> values;
  for (const toml::node& item : *arr) {
    // The error reports the element's type, not the array's: ["a", 1] gives "want an array of
    // strings, have integer".
    if (!item.is_string()) return base::Fail(typeError(where, "an array of strings", item));
    values.push_back(item.as_string()->get());
  }
  out = std::move(values);
  return {};
}

// The named table, null when absent; an error when the key holds something else.
base::Result<const toml::table*> section(const toml::table& root, std::string_view name) {
  const toml::node* n = root.get(name);
  if (!n) return nullptr;
  if (const toml::table* t = n->as_table()) return t;
  return base::Fail(typeError(name, "a table", *n));
}

// TOML needs valid UTF-8: an invalid byte is written as U+FFFD so the file always reads back.
void appendValidUTF8(std::string& out, std::string_view s, std::size_t& i) {
  char32_t cp;
  std::size_t len = base::DecodeUTF8(s, i, cp);
  // A length of 0 marks an invalid byte. Stepping over just that byte keeps the caller's loop
  // moving and the text after it intact: a, 0xFF, b becomes a, U+FFFD, b.
  if (len == 0) {
    out += "\xEF\xBF\xBD";
    ++i;
    return;
  }
  out.append(s.substr(i, len));
  i += len;
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Unsigned on purpose: where char is signed, bytes from 0x80 up would be negative and pass the
    // c < 0x20 test below as control characters.
    unsigned char c = uint8_t(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          appendValidUTF8(out, s, i);
          // appendValidUTF8 has already moved i past the character, so the ++i below must be
          // skipped.
          continue;
        }
    }
    ++i;
  }
  out += '"';
}

// The key is written unquoted, so it has to be a valid TOML bare key: letters, digits, _ and -.
void appendKey(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  appendString(out, value);
  out += '\n';
}

void appendKey(std::string& out, std::string_view key, int64_t value) { out += fmt::format("{} = {}\n", key, value); }

// Leaving an empty value out means that Decode keeps the target's own value, whereas appendKey
// writes "" and Decode then sets it to empty.
void appendOptional(std::string& out, std::string_view key, std::string_view value) {
  if (!value.empty()) appendKey(out, key, value);
}

}  // namespace

base::Result<void> Codec::Decode(std::string_view text, Config& cfg) {
  toml::table root;
  try {
    // Parsing comes before any assignment, so a syntax error leaves cfg unchanged. A wrong type
    // found later does not undo the keys already copied.
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return base::Fail(
        fmt::format("{} (line {}, column {})", e.description(), e.source().begin.line, e.source().begin.column));
  }
  auto srv = section(root, "server");
  if (!srv) return base::Fail(srv.error());
  if (const toml::table* t = *srv) {
    if (auto r = readInt(*t, "server", "port", cfg.server.port); !r) return r;
    if (auto r = readString(*t, "server", "name", cfg.name_); !r) return r;
    if (auto r = readStrings(*t, "server", "advertise_addresses", cfg.server.advertiseAddresses); !r) return r;
  }
  struct StringKey {
    std::string_view table, key;
    std::string* target;
  };
  // One row per plain string setting. The section is looked up anew for each row, and a missing
  // section simply skips its rows.
  for (const StringKey& k :
       {StringKey{"cloud", "api_url", &cfg.cloud.apiURL}, StringKey{"cloud", "app_url", &cfg.cloud.appURL},
        StringKey{"cloud", "token_issuer", &cfg.cloud.tokenIssuer},
        StringKey{"media", "ffmpeg_path", &cfg.media.ffmpegPath},
        StringKey{"media", "ffprobe_path", &cfg.media.ffprobePath},
        StringKey{"media", "transcode_dir", &cfg.media.transcodeDir}, StringKey{"metadata", "url", &cfg.metadata.url},
        StringKey{"opensubtitles", "api_key", &cfg.openSubtitles.apiKey}}) {
    auto t = section(root, k.table);
    if (!t) return base::Fail(t.error());
    if (*t)
      if (auto r = readString(**t, k.table, k.key, *k.target); !r) return r;
  }
  auto off = section(root, "offline");
  if (!off) return base::Fail(off.error());
  if (*off)
    if (auto r = readInt(**off, "offline", "shared_grace_hours", cfg.offline.sharedGraceHours); !r) return r;
  auto cred = section(root, "credential");
  if (!cred) return base::Fail(cred.error());
  // The presence of the table decides, not its contents: an empty [credential] still produces a
  // Credential with default fields. Without the table, credential_ stays as it was.
  if (*cred) {
    Credential c;
    for (auto [key, target] : {std::pair{"server_id", &c.serverID}, std::pair{"owner_user_id", &c.ownerUserID},
                               std::pair{"server_hash", &c.serverHash}, std::pair{"direct_zone", &c.directZone}})
      if (auto r = readString(**cred, "credential", key, *target); !r) return r;
    // Filled aside and then swapped in as a new shared const object, so a bad key leaves the old
    // credential in place and holders of the old pointer see no change.
    cfg.credential_ = std::make_shared<const Credential>(std::move(c));
  }
  return {};
}

std::string Codec::Encode(const Config& cfg) {
  std::string out;
  out += "[server]\n";
  appendKey(out, "port", cfg.server.port);
  appendKey(out, "name", cfg.name_);
  // An empty list is left out as a whole. Two entries give advertise_addresses = ["a", "b"].
  if (!cfg.server.advertiseAddresses.empty()) {
    out += "advertise_addresses = [";
    for (std::size_t i = 0; i < cfg.server.advertiseAddresses.size(); ++i) {
      if (i) out += ", ";
      appendString(out, cfg.server.advertiseAddresses[i]);
    }
    out += "]\n";
  }
  out += "\n[cloud]\n";
  appendKey(out, "api_url", cfg.cloud.apiURL);
  appendKey(out, "app_url", cfg.cloud.appURL);
  appendKey(out, "token_issuer", cfg.cloud.tokenIssuer);
  // The header is written even if all three paths are empty; Decode accepts an empty table.
  out += "\n[media]\n";
  appendOptional(out, "ffmpeg_path", cfg.media.ffmpegPath);
  appendOptional(out, "ffprobe_path", cfg.media.ffprobePath);
  appendOptional(out, "transcode_dir", cfg.media.transcodeDir);
  out += "\n[metadata]\n";
  appendKey(out, "url", cfg.metadata.url);
  out += "\n[opensubtitles]\n";
  appendOptional(out, "api_key", cfg.openSubtitles.apiKey);
  out += "\n[offline]\n";
  appendKey(out, "shared_grace_hours", cfg.offline.sharedGraceHours);
  // The section must be missing when there is no credential, because Decode would turn even an
  // empty one into a credential.
  if (cfg.credential_) {
    out += "\n[credential]\n";
    appendKey(out, "server_id", cfg.credential_->serverID);
    appendKey(out, "owner_user_id", cfg.credential_->ownerUserID);
    appendKey(out, "server_hash", cfg.credential_->serverHash);
    appendKey(out, "direct_zone", cfg.credential_->directZone);
  }
  return out;
}

}  // namespace orvo::config
