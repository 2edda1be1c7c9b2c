#include "listener/file_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fd.h"

namespace orvo::listener {

namespace {

class FileParts final : public BodySource {
 public:
  FileParts(int fd, const FileContent& file, std::vector<FilePart> parts, std::function<void(bool)> ended)
      : fd_(fd), size_(file.size), modTimeNs_(file.modTimeNs), parts_(std::move(parts)), ended_(std::move(ended)) {
    for (const FilePart& part : parts_) fileLeft_ += std::max<int64_t>(part.length, 0);
  }

  base::Result<BodyPiece> Next(std::size_t max) override {
    BodyPiece piece;
    for (; at_ < parts_.size(); ++at_, textAt_ = 0) {
      FilePart& part = parts_[at_];
      if (textAt_ < part.text.size()) {
        piece.bytes = part.text.substr(textAt_, max);
        textAt_ += piece.bytes.size();
        return piece;
      }
      if (part.length > 0) {
        // What went before this step was read from the file as it is now; a file written to
        // meanwhile would have the rest of the answer come from other bytes.
        if (!unchanged()) return base::Fail("http: the file changed while it was sent");
        int64_t take = std::min(part.length, int64_t(max));
        // The last byte waits for one more look once all before it went, so that a file written
        // to during the last step still ends the body short rather than whole.
        if (take == fileLeft_ && take > 1) --take;
        piece.file = {fd_, part.offset, take};
        part.offset += take;
        part.length -= take;
        fileLeft_ -= take;
        return piece;
      }
    }
    return piece;
  }

  void Ended(bool whole) override {
    if (ended_) ended_(whole);
  }

 private:
  // Whether the file's size and modification time are still those it was served with. Its
  // change time is not looked at: it moves when another file is renamed over this one's name,
  // which leaves its bytes as they were.
  bool unchanged() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    FileContent now = ContentOf(fd_, st);
    return now.size == size_ && now.modTimeNs == modTimeNs_;
  }

  const base::Fd fd_;
  const int64_t size_;
  const int64_t modTimeNs_;
  std::vector<FilePart> parts_;
  std::function<void(bool)> ended_;
  std::size_t at_ = 0;      // the part under way
  std::size_t textAt_ = 0;  // its text handed out so far
  int64_t fileLeft_ = 0;    // file bytes not yet handed out
};

}  // namespace

FileContent ContentOf(int fd, const struct stat& st) {
  return {fd, int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

base::Result<std::unique_ptr<BodySource>> FileBody(const FileContent& file, std::vector<FilePart> parts,
                                                   std::function<void(bool whole)> ended) {
  int own = ::fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    int err = errno;
    if (ended) ended(false);
    return base::Fail(std::string("http: keep the file open: ") + std::strerror(err));
  }
  return std::make_unique<FileParts>(own, file, std::move(parts), std::move(ended));
}

}  // namespace orvo::listener
