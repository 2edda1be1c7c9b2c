/*
 * Learns what an ffmpeg build can do by running its listings and parsing the text they print. The
 * listings run in parallel threads, each writing to a slot of its own, while the bitstream-filter
 * listing runs on the calling thread because its names decide which option-help runs follow. The
 * other results are read only after all threads have joined, so no lock is needed. Parsing goes by
 * the shape of a line or field, so headings and legends drop out without special cases.
 */
#include "transcode/inventory.h"

#include <array>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/text.h"

namespace orvo::transcode {

namespace {

// Rejects capitals, spaces and punctuation, which is what drops a heading such as "Hardware
// acceleration methods:". An empty string is no name, so blank lines drop out too.
bool isName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

template <class F>
void eachLine(std::string_view out, F&& f) {
  // A last line without a newline is still passed on, and a closing newline adds no empty line:
  // "a\nb" and "a\nb\n" both give "a" and "b".
  while (!out.empty()) {
    auto nl = out.find('\n');
    f(out.substr(0, nl));
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
}

// The fields are views into the line, valid only while its text lives.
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

toolrun::ToolOutput listing(const toolrun::ToolContext& ctx, const toolrun::Runner& tools, const std::string& ffmpeg,
                            std::chrono::milliseconds limit, std::vector<std::string> args) {
  args.insert(args.begin(), "-hide_banner");
  return tools.Run(ctx.WithTimeout(limit), false, ffmpeg, args);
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
    // In an encoder row such as "V....D libx264 ..." the flags come first and the name second. A
    // legend row such as "V..... = Video" has "=" there and is dropped.
    if (f.size() > 1 && isName(f[1])) names.emplace(f[1]);
  });
  return names;
}

std::string versionOf(std::string_view out) {
  auto f = fields(out.substr(0, out.find('\n')));
  if (f.size() > 2 && f[0] == "ffmpeg" && f[1] == "version") return std::string(f[2]);
  return "";
}

base::Result<FfInventory> inventory(const toolrun::ToolContext& ctx, const toolrun::Runner& tools,
                                    const std::string& ffmpeg, std::chrono::milliseconds limit) {
  // Each listing costs a whole ffmpeg start-up: the listings run at once, and the option help
  // of a bitstream filter is asked for as soon as the filter listing names it.
  enum Run { Hwaccels, Encoders, Filters, Bsfs, RunCount };
  const std::array<std::string, RunCount> flags = {"-hwaccels", "-encoders", "-filters", "-bsfs"};
  const std::array<std::string, 2> helped = {"hevc_metadata", "av1_metadata"};
  std::array<toolrun::ToolOutput, RunCount> out;
  // An empty slot means that the help was not asked for, as distinct from a run that failed.
  std::array<std::optional<toolrun::ToolOutput>, helped.size()> help;
  FfInventory inv;
  {
    // The threads join where this block ends, so the slots they write must be declared outside it
    // and must not be read before that.
    std::vector<std::jthread> running;
    running.reserve(RunCount - 1 + helped.size());
    for (Run r : {Hwaccels, Encoders, Filters})
      running.emplace_back([&, r] { out[r] = listing(ctx, tools, ffmpeg, limit, {flags[r]}); });
    out[Bsfs] = listing(ctx, tools, ffmpeg, limit, {flags[Bsfs]});
    // Without this listing the set stays empty, so no help run starts and no filter option is
    // recorded.
    if (!out[Bsfs].err) inv.bsfs = listedNames(out[Bsfs].output);
    for (std::size_t i = 0; i < helped.size(); ++i)
      if (inv.bsfs.contains(helped[i]))
        running.emplace_back([&, i] { help[i] = listing(ctx, tools, ffmpeg, limit, {"-h", "bsf=" + helped[i]}); });
  }
  for (Run required : {Hwaccels, Encoders, Filters})
    if (out[required].err) return base::Fail(out[required].err->Wrap("ffmpeg " + flags[required]));
  inv.hwaccels = listedNames(out[Hwaccels].output);
  inv.encoders = tabledNames(out[Encoders].output);
  inv.filters = tabledNames(out[Filters].output);
  for (std::size_t i = 0; i < helped.size(); ++i) {
    const std::string& bsf = helped[i];
    // A successful exit is not enough: the help text must also name the filter before its options
    // count.
    if (!help[i] || help[i]->err || help[i]->output.find("Bit stream filter " + bsf) == std::string::npos) continue;
    // The leading hyphen and trailing space make the match a whole option name, so a longer name
    // that merely begins the same way does not count.
    for (std::string_view opt : {"remove_dovi", "remove_hdr10plus"})
      if (help[i]->output.find("-" + std::string(opt) + " ") != std::string::npos)
        inv.bsfOpts.insert(bsf + ":" + std::string(opt));
  }
  return inv;
}

}  // namespace orvo::transcode
