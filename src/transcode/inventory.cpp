#include "transcode/inventory.h"

#include <chrono>
#include <vector>

#include "base/text.h"

namespace orvo::transcode {

namespace {

using namespace std::chrono_literals;

constexpr auto listingLimit = 10s;

bool isName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

template <class F>
void eachLine(std::string_view out, F&& f) {
  while (!out.empty()) {
    auto nl = out.find('\n');
    f(out.substr(0, nl));
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> f;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) f.push_back(line.substr(start, i - start));
  }
  return f;
}

analyze::ToolOutput listing(const analyze::ToolContext& ctx, const analyze::Runner& tools, const std::string& ffmpeg,
                            std::vector<std::string> args) {
  args.insert(args.begin(), "-hide_banner");
  return tools.run(ctx.withTimeout(listingLimit), false, ffmpeg, args);
}

}  // namespace

std::set<std::string, std::less<>> listedNames(std::string_view out) {
  std::set<std::string, std::less<>> names;
  eachLine(out, [&](std::string_view line) {
    line = base::TrimSpace(line);
    if (isName(line)) names.emplace(line);
  });
  return names;
}

std::set<std::string, std::less<>> tabledNames(std::string_view out) {
  std::set<std::string, std::less<>> names;
  eachLine(out, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() > 1 && isName(f[1])) names.emplace(f[1]);
  });
  return names;
}

std::string versionOf(std::string_view out) {
  auto f = fields(out.substr(0, out.find('\n')));
  if (f.size() > 2 && f[0] == "ffmpeg" && f[1] == "version") return std::string(f[2]);
  return "";
}

base::Result<ffInventory> inventory(const analyze::ToolContext& ctx, const analyze::Runner& tools,
                                    const std::string& ffmpeg) {
  ffInventory inv;
  auto hw = listing(ctx, tools, ffmpeg, {"-hwaccels"});
  if (hw.err) return base::Fail("ffmpeg -hwaccels: " + hw.err->message());
  inv.hwaccels = listedNames(hw.output);
  for (auto [flag, into] : {std::pair{"-encoders", &inv.encoders}, std::pair{"-filters", &inv.filters}}) {
    auto r = listing(ctx, tools, ffmpeg, {flag});
    if (r.err) return base::Fail(std::string("ffmpeg ") + flag + ": " + r.err->message());
    *into = tabledNames(r.output);
  }
  if (auto r = listing(ctx, tools, ffmpeg, {"-bsfs"}); !r.err) inv.bsfs = listedNames(r.output);
  for (std::string_view bsf : {"hevc_metadata", "av1_metadata"}) {
    if (!inv.bsfs.contains(bsf)) continue;
    auto r = listing(ctx, tools, ffmpeg, {"-h", "bsf=" + std::string(bsf)});
    if (r.err || r.output.find("Bit stream filter " + std::string(bsf)) == std::string::npos) continue;
    for (std::string_view opt : {"remove_dovi", "remove_hdr10plus"})
      if (r.output.find("-" + std::string(opt) + " ") != std::string::npos)
        inv.bsfOpts.insert(std::string(bsf) + ":" + std::string(opt));
  }
  return inv;
}

}  // namespace orvo::transcode
