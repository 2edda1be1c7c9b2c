#include "logbuf/line_writer.h"

#include <algorithm>

namespace orvo::logbuf {

namespace {

using namespace std::chrono_literals;

// After each write the writer lets lines gather this long, unless the buffer is half full or
// someone flushes: a busy server then pays a few wake-ups a second, not one per line, and a
// crash loses no more than this moment's lines.
constexpr auto Pace = 5ms;
// A buffer that grew past this in a burst is given back once the burst is over.
constexpr std::size_t KeptBytes = 256 << 10;

}  // namespace

LineWriter::LineWriter(std::size_t bufferBytes) : capacity_(bufferBytes) {
  thread_ = std::thread([this] { run(); });
}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void LineWriter::Put(LineSink* sink, std::string_view line) {
  std::lock_guard lock(mu_);
  if (full_ || pending_.bytes.size() + line.size() > capacity_) {
    full_ = true;
    countDrop(sink);
    return;
  }
  pending_.pieces.push_back({sink, pending_.bytes.size(), line.size()});
  pending_.bytes.append(line);
  ++putSeq_;
  if (idle_ || pending_.bytes.size() > capacity_ / 2) {
    idle_ = false;
    work_.notify_one();
  }
}

void LineWriter::countDrop(LineSink* sink) {
  auto it = std::find_if(pending_.dropped.begin(), pending_.dropped.end(), [&](auto& d) { return d.first == sink; });
  if (it == pending_.dropped.end()) {
    pending_.dropped.emplace_back(sink, 1);
    ++putSeq_;  // the note that reports them
  } else {
    ++it->second;
  }
}

bool LineWriter::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  uint64_t target = putSeq_;
  if (doneSeq_ >= target) return true;
  ++flushers_;
  idle_ = false;
  work_.notify_one();
  bool done = written_.wait_for(lock, limit, [&] { return doneSeq_ >= target; });
  --flushers_;
  return done;
}

void LineWriter::run() {
  Batch writing;
  std::unique_lock lock(mu_);
  for (;;) {
    idle_ = true;
    work_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    idle_ = false;
    if (pending_.empty()) return;  // stopping with nothing left
    std::swap(pending_, writing);
    full_ = false;
    uint64_t seq = putSeq_;
    lock.unlock();
    write(writing);
    lock.lock();
    doneSeq_ = seq;
    written_.notify_all();
    work_.wait_for(lock, Pace,
                   [&] { return stopping_ || flushers_ > 0 || full_ || pending_.bytes.size() > capacity_ / 2; });
  }
}

void LineWriter::write(Batch& b) {
  // Each sink's lines in their order; a handful of sinks, so a pass per sink is cheap.
  std::vector<LineSink*> sinks;
  for (const Piece& p : b.pieces)
    if (std::find(sinks.begin(), sinks.end(), p.sink) == sinks.end()) sinks.push_back(p.sink);
  std::vector<std::string_view> lines;
  for (LineSink* s : sinks) {
    lines.clear();
    for (const Piece& p : b.pieces)
      if (p.sink == s) lines.emplace_back(b.bytes.data() + p.offset, p.size);
    s->WriteLines(lines);
  }
  for (auto [s, count] : b.dropped) s->WriteDropped(count);
  b.pieces.clear();
  b.dropped.clear();
  if (b.bytes.capacity() > KeptBytes && b.bytes.size() < KeptBytes / 4) {
    std::string().swap(b.bytes);
    std::vector<Piece>().swap(b.pieces);
  }
  b.bytes.clear();
}

}  // namespace orvo::logbuf
