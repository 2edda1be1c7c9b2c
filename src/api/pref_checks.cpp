// The checks of individual preference values; each gives the text to store or the reason the
// value is refused.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>

#include "api/ip.h"
#include "api/pref_lists.h"
#include "api/prefs_routes.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "config/config.h"
#include "prefs/table.h"
#include "store/catalogue_reads.h"
#include "store/library.h"
#include "tasks/backup_dir.h"
#include "transcode/temp_dir.h"

namespace orvo::api {

namespace {

constexpr std::size_t MaxFriendlyNameBytes = 120;

// The name is trimmed first, so one made only of spaces counts as blank and the stored name has no
// outer spaces. The limit counts bytes of the trimmed name: 60 two-byte UTF-8 letters already fill
// it.
base::Result<std::string> validateFriendlyName(std::string_view text) {
  std::string_view name = base::TrimSpace(text);
  if (name.empty()) return base::Fail("friendlyName cannot be blank");
  if (name.size() > MaxFriendlyNameBytes) return base::Fail("friendlyName must be 120 characters or fewer");
  return std::string(name);
}

// Needs decimal text that fits 64 bits, which parsePref supplies for a row of kind Int; std::stoll
// throws on text without a number. The allowed values have a gap that a plain minimum and maximum
// cannot express: 0 passes, 29 fails, 30 and 3600 pass, 3601 fails.
base::Result<std::string> validatePruneSeconds(std::string_view text) {
  int64_t n = std::stoll(std::string(text));
  if (n != 0 && (n < 30 || n > 3600))
    return base::Fail("transcodePruneSeconds must be 0 (keep everything) or between 30 and 3600");
  return std::string(text);
}

base::Result<std::string> validateOpenSubtitlesUsername(std::string_view text) {
  if (text.find('@') != std::string_view::npos)
    return base::Fail("use your OpenSubtitles username, not your email address");
  return std::string(text);
}

// An empty text means no interface is chosen and passes without asking the system. Any other text
// must match the name of a present interface exactly, including case.
base::Result<std::string> validateNetworkInterface(std::string_view text) {
  if (text.empty()) return std::string();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail("cannot list network interfaces: " + base::ErrnoText(errno));
  bool found = false;
  // getifaddrs lists an interface once per address, so a name can occur several times and the
  // first match is enough. Only the bool outlives the loop, so the list can be freed before the
  // result is used.
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) found = i->ifa_name && text == i->ifa_name;
  ::freeifaddrs(list);
  if (!found) return base::Fail("no network interface named " + base::Quote(text) + " on this server");
  return std::string(text);
}

// Rebuilds the list from the parsers' own text form of each entry, joined by bare commas, so
// spaces and empty entries do not reach the stored value. The first entry that is neither form
// refuses the whole text, and an empty text gives an empty list.
base::Result<std::string> validateLanNetworks(std::string_view text) {
  std::string out;
  for (const auto& entry : splitPrefList(text)) {
    std::string canonical;
    if (auto p = ParsePrefix(entry)) {
      canonical = p->Text();
    } else if (auto a = ParseIP(entry)) {
      canonical = a->Text();
    } else {
      return base::Fail(base::Quote(entry) + " is not an IP address or CIDR network (like 192.168.1.0/24)");
    }
    out += (out.empty() ? "" : ",") + canonical;
  }
  return out;
}

// The noun only fills the message. The maximum counts the entries that splitPrefList keeps, so
// stray commas cost nothing but a repeated URL counts twice.
base::Result<std::string> validateURLList(std::string_view text, std::string_view noun, std::size_t maximum) {
  auto entries = splitPrefList(text);
  if (entries.size() > maximum)
    return base::Fail("at most " + std::to_string(maximum) + " " + std::string(noun) + " (got " +
                      std::to_string(entries.size()) + ")");
  std::string out;
  for (const auto& entry : entries) {
    auto parsed = boost::urls::parse_uri(entry);
    std::string scheme = parsed ? std::string(parsed->scheme()) : "";
    for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    // The failed parse must be tested first, because the later conditions read through the result.
    // The scheme was lowered above, so "HTTPS" passes too.
    if (!parsed || !parsed->has_authority() || parsed->host().empty() || (scheme != "http" && scheme != "https"))
      return base::Fail(base::Quote(entry) + " is not a full http:// or https:// URL");
    // The parse result is a view into the entry, so changing the scheme takes an owning copy.
    boost::urls::url u(*parsed);
    u.set_scheme(scheme);
    std::string s(u.buffer());
    // Drops a single trailing slash, so an address typed with or without it is stored the same
    // way.
    if (s.ends_with('/')) s.pop_back();
    out += (out.empty() ? "" : ",") + s;
  }
  return out;
}

}  // namespace

// Tests the port by really binding and listening on it, then releases it. The caller must have
// limited the value to the port range, since the cast to uint16_t would turn 65536 into 0.
base::Result<std::string> PrefsRoutes::validateListenPort(std::string_view text) const {
  int port = std::stoi(std::string(text));
  // The port in use is held by this server itself, so the probe below would report it as taken.
  if (port == port_()) return std::string(text);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return base::Fail("port " + std::string(text) + " can't be used on this server: " + base::ErrnoText(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Without this option, old connections still in TIME_WAIT on the port could make the bind fail
  // although nobody listens there.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The && stops at the first failing call, so errno belongs to that call. It is saved here
  // because close may overwrite it before the tests below.
  int err = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0 ? 0 : errno;
  ::close(fd);
  if (err == EADDRINUSE) return base::Fail("port " + std::string(text) + " is already in use on this server");
  if (err == EACCES || err == EPERM)
    return base::Fail("port " + std::string(text) +
                      " needs extra privileges on this server (ports below 1024 usually do)");
  if (err) return base::Fail("port " + std::string(text) + " can't be used on this server: " + base::ErrnoText(err));
  return std::string(text);
}

// Serves both folder preferences; the flag picks the pair of rules. The rules on the text run
// before the probe, so a folder they refuse is never probed. The cleaned path is what gets probed
// and returned, and an empty text stays empty without any check.
base::Result<std::string> PrefsRoutes::validateFolder(const base::Context& ctx, std::string_view text,
                                                      bool transcode) const {
  if (text.empty()) return std::string();
  std::vector<std::string> folders;
  // Unreadable libraries leave the list empty; the other rules still hold.
  if (auto libs = reads_.Libraries(ctx))
    for (const auto& lib : *libs) folders.insert(folders.end(), lib.Locations.begin(), lib.Locations.end());
  auto valid =
      transcode ? transcode::ValidateTempDir(text, cfg_.dataDir, folders) : tasks::ValidateBackupDir(text, folders);
  if (!valid) return std::unexpected(valid.error());
  std::string clean = base::CleanPath(text);
  auto probed = transcode ? transcode::ProbeTempDir(clean) : tasks::ProbeDir(clean);
  if (!probed) return std::unexpected(probed.error());
  return clean;
}

// Expects text that already passed the row's kind, list and range tests in parsePref. The returned
// text, not the given one, is what must be stored, since several checks rewrite it.
base::Result<std::string> PrefsRoutes::checkPref(const base::Context& ctx, const prefs::PrefSpec& row,
                                                 std::string_view text) const {
  switch (row.check) {
    case prefs::PrefCheck::None: return std::string(text);
    case prefs::PrefCheck::FriendlyName: return validateFriendlyName(text);
    case prefs::PrefCheck::MaintenanceBackupDir: return validateFolder(ctx, text, false);
    case prefs::PrefCheck::TranscodeTempDir: return validateFolder(ctx, text, true);
    case prefs::PrefCheck::TranscodeHwDevice:
      // Hardware devices are found by the transcoder, which this server does not have yet.
      if (text.empty()) return std::string();
      return base::Fail("no hardware devices are available on this server");
    case prefs::PrefCheck::PruneSeconds: return validatePruneSeconds(text);
    case prefs::PrefCheck::OpenSubtitlesUsername: return validateOpenSubtitlesUsername(text);
    case prefs::PrefCheck::ListenPort: return validateListenPort(text);
    case prefs::PrefCheck::NetworkInterface: return validateNetworkInterface(text);
    case prefs::PrefCheck::LanNetworks: return validateLanNetworks(text);
    case prefs::PrefCheck::CustomConnections: return validateURLList(text, "custom access URLs", 8);
    case prefs::PrefCheck::WebhookUrls: return validateURLList(text, "webhook URLs", 5);
  }
  // Reached only by a check value outside the cases above; the text then passes unchanged.
  return std::string(text);
}

}  // namespace orvo::api
