#include "logbuf/core.h"

#include <boost/json/value.hpp>
#include <cstring>

#include "events/bus.h"
#include "events/names.h"
#include "logbuf/level.h"

namespace orvo::logbuf {

boost::json::value EntryJSON(const Entry& e) {
  boost::json::object o;
  o.reserve(5);
  o["seq"] = e.seq;
  o["at"] = e.at;
  o["level"] = e.level;
  o["msg"] = e.msg;
  if (!e.attrs.empty()) {
    boost::json::object attrs;
    attrs.reserve(e.attrs.size());
    for (const auto& [k, v] : e.attrs) attrs[k] = v;
    o["attrs"] = std::move(attrs);
  }
  return o;
}

Core::Core(const std::string& logsDir, Banner banner, std::size_t fileBufferBytes)
    : fileLevel_(base::level::Debug), consoleLevel_(base::level::Debug) {
  // Slots are made as entries arrive: a quiet server never touches most of the ring's memory,
  // and the start does not wait for it.
  ring_.reserve(RingSize);
  if (logsDir.empty()) return;
  for (std::string_view component : Components) {
    auto f = std::make_unique<RotatingFile>(logsDir + "/" + FileName(component), std::string(component), banner);
    f->Open();
    files_.push_back(std::move(f));
  }
  server_ = files_.front().get();
  writer_ = std::make_unique<LineWriter>(fileBufferBytes);
}

void Core::SetLevel(int level) {
  fileLevel_.store(level, std::memory_order_relaxed);
  consoleLevel_.store(level < base::level::Debug ? base::level::Debug : level, std::memory_order_relaxed);
}

void Core::AttachBus(std::shared_ptr<events::Bus> bus) { bus_.Store(std::move(bus)); }

std::vector<Entry> Core::Tail(int n) const {
  std::lock_guard lock(mu_);
  std::size_t want = n <= 0 || std::size_t(n) >= count_ ? count_ : std::size_t(n);
  std::vector<Entry> out;
  out.reserve(want);
  for (std::size_t i = count_ - want; i < count_; ++i) out.push_back(unpack(ring_[(head_ + i) % RingSize]));
  return out;
}

void Core::pack(const Entry& e, Slot& slot) {
  slot.seq = e.seq;
  slot.at = e.at;
  slot.packed.clear();  // keeps the buffer
  auto put = [&](std::string_view text) {
    const auto n = static_cast<uint32_t>(text.size());
    slot.packed.append(reinterpret_cast<const char*>(&n), sizeof n);
    slot.packed.append(text);
  };
  put(e.level);
  put(e.msg);
  for (const auto& [k, v] : e.attrs) {
    put(k);
    put(v);
  }
}

Entry Core::unpack(const Slot& slot) {
  std::string_view rest = slot.packed;
  auto take = [&] {
    uint32_t n = 0;
    std::memcpy(&n, rest.data(), sizeof n);
    std::string text(rest.substr(sizeof n, n));
    rest.remove_prefix(sizeof n + n);
    return text;
  };
  Entry e;
  e.seq = slot.seq;
  e.at = slot.at;
  e.level = take();
  e.msg = take();
  while (!rest.empty()) {
    auto k = take();
    e.attrs.emplace_hint(e.attrs.end(), std::move(k), take());
  }
  return e;
}

void Core::Close() {
  (void)Flush();
  for (auto& f : files_) f->Close();
}

bool Core::Flush(std::chrono::milliseconds limit) { return !writer_ || writer_->Flush(limit); }

RotatingFile* Core::File(std::string_view component) const {
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (Components[i] == component) return files_[i].get();
  }
  return server_;
}

void Core::Add(Entry e) {
  e.seq = seq_.fetch_add(1, std::memory_order_relaxed) + 1;
  auto bus = bus_.Load();
  // Most of the time no subscriber takes log events (no owner follows the log live): then the
  // event is not built at all.
  if (bus && !bus->Wants(events::kLog)) bus = nullptr;
  // The event's data is built before the entry moves into the ring.
  events::Data data = bus ? events::MakeData(EntryJSON(e)) : nullptr;
  {
    std::lock_guard lock(mu_);
    if (count_ == RingSize) {
      pack(e, ring_[head_]);
      head_ = (head_ + 1) % RingSize;
    } else {
      pack(e, ring_.emplace_back());  // until the ring is full the oldest entry is slot 0
      ++count_;
    }
  }
  if (bus) bus->Publish(events::kLog, std::move(data));
}

}  // namespace orvo::logbuf
