/*
 * Turns message structs into DNS wire bytes and back without touching a socket. Encode writes the
 * header, the questions and the three record sections through one Writer, whose table of name
 * suffixes spans the whole message, so later names can point at earlier ones. Decode mirrors it
 * with a Reader that reports failure by returning false, which becomes an error naming the
 * question or record. Both sides keep the top bit of the class in a flag of its own.
 */
#include "discovery/dns_message.h"

#include <fmt/format.h>

#include <map>

namespace orvo::discovery {

namespace {

// Folds A to Z and leaves other bytes as they are, so UTF-8 labels compare the same whatever the
// locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool SameLabel(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(char(v)); }
  void u16(uint16_t v) {
    u8(uint8_t(v >> 8));
    u8(uint8_t(v));
  }
  void u32(uint32_t v) {
    u16(uint16_t(v >> 16));
    u16(uint16_t(v));
  }
  void bytes(std::string_view b) { out_.append(b); }

  // Writes labels until a suffix already written can be pointed to.
  void name(const Name& n) {
    for (std::size_t i = 0; i < n.size(); ++i) {
      // The longest suffix is tried first: once _orvo-server._tcp.local has been written, an
      // instance name below it costs its own label plus a two-byte pointer.
      std::string key = suffixKey(n, i);
      if (auto it = offsets_.find(key); it != offsets_.end()) {
        // The two top bits mark a pointer and the other 14 hold the offset, so a suffix starting
        // at 12 becomes 0xC00C.
        u16(uint16_t(0xC000 | it->second));
        return;
      }
      // Offsets from 0x4000 up do not fit in 14 bits, so such suffixes are written but not
      // remembered. The entry is made before the length byte goes out, as a pointer must land on
      // that byte.
      if (out_.size() < 0x4000) offsets_.emplace(std::move(key), uint16_t(out_.size()));
      std::string_view label = std::string_view(n[i]).substr(0, 63);
      u8(uint8_t(label.size()));
      bytes(label);
    }
    u8(0);
  }

  std::size_t size() const { return out_.size(); }
  void patch16(std::size_t at, uint16_t v) {
    out_[at] = char(v >> 8);
    out_[at + 1] = char(v);
  }
  std::string take() { return std::move(out_); }

 private:
  static std::string suffixKey(const Name& n, std::size_t from) {
    std::string key;
    for (std::size_t i = from; i < n.size(); ++i) {
      // The length in front of each label keeps boundaries apart: the two labels a and b give
      // another key than the single label ab.
      key += char(n[i].size());
      for (char c : n[i]) key += Lower(c);
    }
    return key;
  }
  std::string out_;
  std::map<std::string, uint16_t> offsets_;
};

void WriteRecord(Writer& w, const Record& r) {
  w.name(r.name);
  w.u16(r.type);
  w.u16(uint16_t(r.klass | (r.cacheFlush ? 0x8000 : 0)));
  w.u32(r.ttl);
  // The data length is unknown until names have been compressed, so a zero holds its place and is
  // patched at the end.
  std::size_t lenAt = w.size();
  w.u16(0);
  std::size_t start = w.size();
  switch (r.type) {
    case rrtype::PTR: w.name(r.target); break;
    case rrtype::SRV:
      w.u16(r.srv.priority);
      w.u16(r.srv.weight);
      w.u16(r.srv.port);
      w.name(r.srv.target);
      break;
    case rrtype::TXT:
      // A text record holds at least one string, so an empty list becomes a single zero length
      // byte.
      if (r.txt.empty()) w.u8(0);
      for (const auto& s : r.txt) {
        std::string_view piece = std::string_view(s).substr(0, 255);
        w.u8(uint8_t(piece.size()));
        w.bytes(piece);
      }
      break;
    case rrtype::A:
      for (uint8_t b : r.a) w.u8(b);
      break;
    default: w.bytes(r.raw);
  }
  w.patch16(lenAt, uint16_t(w.size() - start));
}

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool u8(uint8_t& v) {
    if (pos_ + 1 > data_.size()) return false;
    v = uint8_t(data_[pos_++]);
    return true;
  }
  bool u16(uint16_t& v) {
    uint8_t a, b;
    if (!u8(a) || !u8(b)) return false;
    v = uint16_t(a << 8 | b);
    return true;
  }
  bool u32(uint32_t& v) {
    uint16_t a, b;
    if (!u16(a) || !u16(b)) return false;
    v = uint32_t(a) << 16 | b;
    return true;
  }
  bool bytes(std::size_t n, std::string& out) {
    if (pos_ + n > data_.size()) return false;
    out.assign(data_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  // A name at the current position; pointers must go strictly backwards.
  bool name(Name& out) {
    out.clear();
    std::size_t at = pos_;
    std::size_t total = 0;
    bool jumped = false;
    for (;;) {
      if (at >= data_.size()) return false;
      uint8_t len = uint8_t(data_[at]);
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= data_.size()) return false;
        std::size_t target = std::size_t(len & 0x3F) << 8 | uint8_t(data_[at + 1]);
        // A lower target does not by itself end a loop: a 9-byte label at 10, followed by a
        // pointer at 20 back to 10, passes this test. Each round adds 10 to total, though, and the
        // 26th exceeds 255 and fails.
        if (target >= at) return false;
        // Reading resumes after the first pointer; later jumps leave pos_ alone.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      if (len & 0xC0) return false;
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return true;
      }
      if (at + 1 + len > data_.size()) return false;
      total += len + 1;
      if (total > 255) return false;
      out.emplace_back(data_.substr(at + 1, len));
      at += 1 + len;
    }
  }
  std::size_t pos() const { return pos_; }
  void seek(std::size_t p) { pos_ = p; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

bool ReadRecord(Reader& r, Record& rec) {
  uint16_t klass, rdlen;
  if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(klass) || !r.u32(rec.ttl) || !r.u16(rdlen)) return false;
  rec.cacheFlush = (klass & 0x8000) != 0;
  rec.klass = klass & 0x7FFF;
  std::size_t end = r.pos() + rdlen;
  switch (rec.type) {
    case rrtype::PTR:
      if (!r.name(rec.target)) return false;
      break;
    case rrtype::SRV:
      if (!r.u16(rec.srv.priority) || !r.u16(rec.srv.weight) || !r.u16(rec.srv.port) || !r.name(rec.srv.target)) {
        return false;
      }
      break;
    case rrtype::TXT:
      while (r.pos() < end) {
        uint8_t len;
        std::string s;
        if (!r.u8(len) || r.pos() + len > end || !r.bytes(len, s)) return false;
        rec.txt.push_back(std::move(s));
      }
      if (rec.txt.size() == 1 && rec.txt[0].empty()) rec.txt.clear();  // the empty record's one zero byte
      break;
    case rrtype::A:
      if (rdlen != 4) return false;
      // The results can be ignored: if the data ends early, pos_ stops short of end and the last
      // check refuses the record.
      for (auto& b : rec.a) r.u8(b);
      break;
    default:
      if (!r.bytes(rdlen, rec.raw)) return false;
  }
  // The data must fill the declared length exactly; a name that runs past it or leaves bytes over
  // fails here.
  if (r.pos() != end) return false;
  return true;
}

}  // namespace

bool SameName(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!SameLabel(a[i], b[i])) return false;
  }
  return true;
}

// The labels My.Server and local give My\.Server.local, so a dot inside a label stays distinct
// from a separator.
std::string NameText(const Name& n) {
  std::string out;
  for (const auto& label : n) {
    if (!out.empty()) out += '.';
    for (char c : label) {
      if (c == '.' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out;
}

bool Record::SameData(const Record& o) const {
  if (type != o.type || klass != o.klass || !SameName(name, o.name)) return false;
  switch (type) {
    case rrtype::PTR: return SameName(target, o.target);
    case rrtype::SRV:
      return srv.priority == o.srv.priority && srv.weight == o.srv.weight && srv.port == o.srv.port &&
             SameName(srv.target, o.srv.target);
    case rrtype::TXT: return txt == o.txt;
    case rrtype::A: return a == o.a;
    default: return raw == o.raw;
  }
}

std::string Encode(const Message& m) {
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(uint16_t(m.questions.size()));
  w.u16(uint16_t(m.answers.size()));
  w.u16(uint16_t(m.authorities.size()));
  w.u16(uint16_t(m.additionals.size()));
  for (const auto& q : m.questions) {
    w.name(q.name);
    w.u16(q.type);
    w.u16(uint16_t(q.klass | (q.unicastResponse ? 0x8000 : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section) WriteRecord(w, r);
  }
  return w.take();
}

base::Result<Message> Decode(std::string_view wire) {
  Reader r(wire);
  Message m;
  uint16_t counts[4];
  if (!r.u16(m.id) || !r.u16(m.flags)) return base::Fail("dns: short header");
  for (auto& c : counts) {
    if (!r.u16(c)) return base::Fail("dns: short header");
  }
  // The counts come from the sender, so nothing is reserved for them; a count larger than the data
  // fails at the first missing entry.
  for (uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    uint16_t klass;
    if (!r.name(q.name) || !r.u16(q.type) || !r.u16(klass)) return base::Fail(fmt::format("dns: bad question {}", i));
    q.unicastResponse = (klass & 0x8000) != 0;
    q.klass = klass & 0x7FFF;
    m.questions.push_back(std::move(q));
  }
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (uint16_t i = 0; i < counts[s + 1]; ++i) {
      Record rec;
      if (!ReadRecord(r, rec)) return base::Fail(fmt::format("dns: bad record {} of section {}", i, s + 1));
      sections[s]->push_back(std::move(rec));
    }
  }
  return m;
}

}  // namespace orvo::discovery
