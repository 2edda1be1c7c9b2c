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
  FileParts(int fd, std::vector<FilePart> parts, std::function<void(bool)> ended)
      : fd_(fd), parts_(std::move(parts)), ended_(std::move(ended)) {}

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
        piece.file = {fd_, part.offset, std::min(part.length, int64_t(max))};
        part.offset += piece.file.length;
        part.length -= piece.file.length;
        return piece;
      }
    }
    return piece;
  }

  void Ended(bool whole) override {
    if (ended_) ended_(whole);
  }

 private:
  const base::Fd fd_;
  std::vector<FilePart> parts_;
  std::function<void(bool)> ended_;
  std::size_t at_ = 0;      // the part under way
  std::size_t textAt_ = 0;  // its text handed out so far
};

}  // namespace

base::Result<std::unique_ptr<BodySource>> FileBody(int fd, std::vector<FilePart> parts,
                                                   std::function<void(bool whole)> ended) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    int err = errno;
    if (ended) ended(false);
    return base::Fail(std::string("http: keep the file open: ") + std::strerror(err));
  }
  return std::make_unique<FileParts>(own, std::move(parts), std::move(ended));
}

}  // namespace orvo::listener
