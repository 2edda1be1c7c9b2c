#include "listener/text_body.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace orvo::listener {

namespace {

// Texts up to this size are written: the connection's outbox takes them whole without waiting on
// the client, so the handler never waits either.
constexpr std::size_t WrittenWholeBytes = 64 * 1024;
// One piece handed out at a time, so that the pages behind it go back while the client reads.
constexpr std::size_t PieceBytes = 64 * 1024;

// The text in a private mapping rather than on the heap: the heap keeps what it frees for its
// next requests, so many long answers let go at once would stay with the process, while a
// mapping gives each page back the moment it lets go of it.
class MappedText final : public BodySource {
 public:
  // Maps room for size bytes; Mapped() tells whether it could.
  explicit MappedText(std::size_t size)
      : page_(std::size_t(::sysconf(_SC_PAGESIZE))), mapped_((size + page_ - 1) / page_ * page_), size_(size) {
    void* at = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = at == MAP_FAILED ? nullptr : static_cast<char*>(at);
  }
  ~MappedText() override {
    if (base_) giveBack(mapped_);
  }
  MappedText(const MappedText&) = delete;
  MappedText& operator=(const MappedText&) = delete;

  bool Mapped() const { return base_ != nullptr; }
  char* Data() { return base_; }

  base::Result<BodyPiece> Next(std::size_t max) override {
    BodyPiece piece;
    std::size_t n = std::min({max, PieceBytes, size_ - at_});
    piece.bytes.assign(base_ + at_, n);
    at_ += n;
    giveBack(at_ / page_ * page_);  // the whole pages handed out
    return piece;
  }

 private:
  void giveBack(std::size_t upTo) {
    if (upTo <= released_) return;
    ::munmap(base_ + released_, upTo - released_);
    released_ = upTo;
  }

  const std::size_t page_;
  const std::size_t mapped_;
  const std::size_t size_;
  char* base_ = nullptr;
  std::size_t at_ = 0;        // bytes handed out
  std::size_t released_ = 0;  // bytes unmapped, whole pages from the start
};

}  // namespace

base::Result<void> SendText(ResponseWriter& w, std::string text) {
  if (text.size() <= WrittenWholeBytes) return w.Write(text);
  // Made before its mapping: what may fail to be allocated fails while there is nothing to leak.
  auto body = std::make_unique<MappedText>(text.size());
  if (!body->Mapped()) return w.Write(text);  // no room for a copy: sent from here, as it is
  std::memcpy(body->Data(), text.data(), text.size());
  text = std::string();  // the handler's copy goes now, not when the client has read
  return w.SendBody(std::move(body));
}

}  // namespace orvo::listener
