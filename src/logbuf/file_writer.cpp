#include "logbuf/file_writer.h"

#include <algorithm>

#include "base/log.h"
#include "logbuf/line.h"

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

FileWriter::FileWriter(std::size_t bufferBytes) : capacity_(bufferBytes) {
  thread_ = std::thread([this] { run(); });
}

FileWriter::~FileWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void FileWriter::Put(RotatingFile* file, std::string_view line) {
  std::lock_guard lock(mu_);
  if (full_ || pending_.bytes.size() + line.size() > capacity_) {
    full_ = true;
    countDrop(file);
    return;
  }
  pending_.pieces.push_back({file, pending_.bytes.size(), line.size()});
  pending_.bytes.append(line);
  ++putSeq_;
  if (idle_ || pending_.bytes.size() > capacity_ / 2) {
    idle_ = false;
    work_.notify_one();
  }
}

void FileWriter::countDrop(RotatingFile* file) {
  auto it = std::find_if(pending_.dropped.begin(), pending_.dropped.end(), [&](auto& d) { return d.first == file; });
  if (it == pending_.dropped.end()) {
    pending_.dropped.emplace_back(file, 1);
    ++putSeq_;  // the note that reports them
  } else {
    ++it->second;
  }
}

bool FileWriter::Flush(std::chrono::milliseconds limit) {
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

void FileWriter::run() {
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

void FileWriter::write(Batch& b) {
  // Each file's lines in their order; a handful of files, so a pass per file is cheap.
  std::vector<RotatingFile*> files;
  for (const Piece& p : b.pieces)
    if (std::find(files.begin(), files.end(), p.file) == files.end()) files.push_back(p.file);
  std::vector<std::string_view> lines;
  for (RotatingFile* f : files) {
    lines.clear();
    for (const Piece& p : b.pieces)
      if (p.file == f) lines.emplace_back(b.bytes.data() + p.offset, p.size);
    f->WriteLines(lines);
  }
  std::string note;
  for (auto [f, count] : b.dropped) {
    note.clear();
    base::LogRecord record{std::chrono::system_clock::now(),
                           base::level::Warn,
                           "Log lines dropped while the disk did not keep up",
                           {base::Attr("dropped", int64_t(count))}};
    AppendLine(note, record.time, f->Component(), record.level, "", record.message, {}, "", &record);
    f->Write(note);
  }
  b.pieces.clear();
  b.dropped.clear();
  if (b.bytes.capacity() > KeptBytes && b.bytes.size() < KeptBytes / 4) {
    std::string().swap(b.bytes);
    std::vector<Piece>().swap(b.pieces);
  }
  b.bytes.clear();
}

}  // namespace orvo::logbuf
