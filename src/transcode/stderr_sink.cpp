/*
 * Takes ffmpeg's output in chunks of any size and keeps the newest bytes for Contains and LastLine
 * to search. When verbose, it also cuts the stream into lines and logs them through a token
 * bucket, so a flood cannot swamp the log. One lock guards the kept bytes, the partial line and
 * the bucket.
 */
#include "transcode/stderr_sink.h"

#include <algorithm>

#include "base/text.h"

namespace orvo::transcode {

namespace {

constexpr double kBurst = 100;
constexpr double kPerSecond = 20;
constexpr std::size_t kLastLineBytes = 300;

}  // namespace

StderrSink::StderrSink(base::Logger log, std::string session, bool verbose, std::vector<base::ToolInput> inputs,
                       Clock clock)
    : log_(std::move(log)),
      session_(std::move(session)),
      verbose_(verbose),
      inputs_(std::move(inputs)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      last_(clock_()) {}

void StderrSink::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  ring_.append(bytes);
  if (ring_.size() > kRingBytes) ring_.erase(0, ring_.size() - kRingBytes);
  if (!verbose_) return;
  for (char ch : bytes) {
    if (ch == '\n' || ch == '\r') {
      if (!partial_.empty()) forwardLocked(partial_);
      partial_.clear();
    } else if (partial_.size() < kLineBytes) {
      // Bytes past kLineBytes are dropped until the next line end, so the partial line stays
      // bounded.
      partial_ += ch;
    }
  }
}

void StderrSink::forwardLocked(const std::string& line) {
  auto now = clock_();
  std::chrono::duration<double> since = now - last_;
  // An empty bucket regains 10 tokens in half a second and is full after five.
  tokens_ = std::min(kBurst, tokens_ + kPerSecond * std::max(0.0, since.count()));
  last_ = now;
  if (tokens_ < 1) {
    ++dropped_;
    return;
  }
  tokens_ -= 1;
  if (dropped_ > 0) {
    log_.Debug("ffmpeg", {{"session", session_}, {"suppressed", dropped_}});
    dropped_ = 0;
  }
  log_.Verbose("ffmpeg", {{"session", session_}, {"line", base::NameToolInputs(line, inputs_)}});
}

bool StderrSink::Contains(std::string_view text) const {
  std::lock_guard lock(mu_);
  return ring_.find(text) != std::string::npos;
}

std::string StderrSink::LastLine() const {
  std::string text;
  {
    std::lock_guard lock(mu_);
    // Trimmed first, or a closing newline would leave an empty last line.
    text = std::string(base::TrimSpace(ring_));
  }
  std::replace(text.begin(), text.end(), '\r', '\n');
  auto nl = text.rfind('\n');
  std::string line = base::NameToolInputs(
      base::TrimSpace(nl == std::string::npos ? text : std::string_view(text).substr(nl + 1)), inputs_);
  // Cut after the inputs are named, so the cut cannot split a name before it is replaced; a
  // 350-byte line loses its first 50.
  if (line.size() > kLastLineBytes) line.erase(0, line.size() - kLastLineBytes);
  return line;
}

}  // namespace orvo::transcode
