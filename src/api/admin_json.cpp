#include "api/admin_json.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "api/ip.h"
#include "api/reply.h"

namespace orvo::api {

namespace {

namespace json = boost::json;

std::string isoTime(std::chrono::system_clock::time_point t) {
  return iso(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// The dotted text of an IPv4 address (also IPv4-mapped IPv6) that is neither loopback nor
// link-local; none for anything else.
std::optional<std::string> usableIPv4(const std::string& text) {
  auto ip = ParseIP(text);  // unmaps IPv4-mapped IPv6
  if (!ip || !ip->v4 || ip->Loopback() || ip->LinkLocalUnicast()) return std::nullopt;
  return ip->Text();
}

}  // namespace

json::object sessionJSON(const transcode::Info& s) {
  json::object o{
      {"id", s.ID},
      {"itemId", std::to_string(s.ItemID)},
      {"userId", s.UserID},
      {"state", s.State},
      {"video", s.Video},
      {"audio", s.Audio},
      {"subtitle", s.Subtitle},
      {"throttled", s.Throttled},
      {"progressSeg", s.ProgressSeg},
      {"segCount", s.SegCount},
      {"startedAt", isoTime(s.StartedAt)},
      {"lastAccessAt", isoTime(s.LastAccess)},
      {"audioPadded", s.AudioPadded},
      {"hw", s.HW},
      {"swFallback", s.SwFallback},
      {"aheadSec", s.AheadSec},
      {"reasons", json::array(s.Reasons.begin(), s.Reasons.end())},
  };
  auto text = [&o](std::string_view key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  auto positive = [&o](std::string_view key, int64_t v) {
    if (v > 0) o[key] = v;
  };
  if (s.Width > 0) {
    o["width"] = s.Width;
    o["height"] = s.Height;
  }
  if (s.SourceWidth > 0) {
    o["sourceWidth"] = s.SourceWidth;
    o["sourceHeight"] = s.SourceHeight;
  }
  positive("bitrateKbps", s.BitrateKbps);
  text("detail", s.ErrDetail);
  text("reason", s.ErrReason);
  text("audioMode", s.AudioMode);
  positive("audioEndMs", s.AudioEndMs);
  text("hwTier", s.HWTier);
  text("hwDevice", s.HWDevice);
  positive("producedSeg", s.ProducedSeg);
  text("videoRange", s.SourceVideoRange);
  text("outputVideoRange", s.OutputRange);
  text("doViSignal", s.DoViSignal);
  if (s.StripDoVi) o["doViStripped"] = true;
  text("targetVideoCodec", s.TargetVideoCodec);
  text("targetAudioCodec", s.TargetAudioCodec);
  positive("targetAudioChannels", s.TargetAudioChannels);
  positive("targetVideoBitrateKbps", s.TargetVideoBitrateKbps);
  positive("targetAudioBitrateKbps", s.TargetAudioBitrateKbps);
  positive("sourceBitrateKbps", s.SourceBitrateKbps);
  return o;
}

bool workingSession(const transcode::Info& s) {
  return s.Video == "transcode" || s.Video == "copy" || s.Audio == "transcode";
}

json::object taskJSON(const tasks::Status& t) {
  json::object o{{"name", t.Name},
                 {"title", t.Title},
                 {"description", t.Description},
                 {"intervalDays", t.IntervalDays},
                 {"enabled", t.Enabled},
                 {"running", t.Running},
                 {"queued", t.Queued}};
  if (!t.PrefKey.empty()) o["prefKey"] = t.PrefKey;
  if (!t.Mode.empty()) o["mode"] = t.Mode;
  if (t.StartedAt > 0) o["startedAt"] = iso(t.StartedAt);
  if (t.LastRunAt > 0) o["lastRunAt"] = iso(t.LastRunAt);
  if (!t.LastStatus.empty()) o["lastStatus"] = t.LastStatus;
  if (!t.LastDetail.empty()) o["lastDetail"] = t.LastDetail;
  if (t.LastDurationMs > 0) o["lastDurationMs"] = t.LastDurationMs;
  return o;
}

json::array interfacesJSON(const std::vector<NetInterface>& all, const std::string& preferred, bool& found) {
  found = preferred.empty();
  json::array out;
  for (const auto& i : all) {
    if (!i.up || i.loopback) continue;
    if (i.name == preferred) found = true;
    json::array addrs;
    for (const auto& a : i.addrs)
      if (auto v4 = usableIPv4(a)) addrs.emplace_back(*v4);
    if (!addrs.empty()) out.push_back(json::object{{"addrs", std::move(addrs)}, {"name", i.name}});
  }
  return out;
}

std::vector<NetInterface> hostInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<NetInterface> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    auto it = std::find_if(out.begin(), out.end(), [&](const NetInterface& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      out.push_back({a->ifa_name, (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_LOOPBACK) != 0, {}});
      it = out.end() - 1;
    }
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    it->addrs.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace orvo::api
