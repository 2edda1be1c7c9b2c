#include "api/counting_writer.h"

#include <algorithm>

#include "listener/hijack.h"

namespace orvo::api {

namespace {

// The body as the server pulls it, its bytes reported in slices.
class CountedBody final : public listener::BodySource {
 public:
  CountedBody(std::unique_ptr<listener::BodySource> body, const AccountBytes& mon, bool lan, std::string key)
      : body_(std::move(body)), mon_(mon), lan_(lan), key_(std::move(key)) {}

  base::Result<listener::BodyPiece> Next(std::size_t max) override {
    // The server asks for more once what it had went out.
    if (pending_ == AccountingSlice) report();
    auto piece = body_->Next(std::size_t(std::min<int64_t>(int64_t(max), AccountingSlice - pending_)));
    if (piece) pending_ += int64_t(piece->bytes.size()) + piece->file.length;
    return piece;
  }

  void Ended(bool whole) override {
    if (pending_ > 0) report();
    body_->Ended(whole);
  }

 private:
  void report() {
    mon_(key_, pending_, lan_);
    pending_ = 0;
  }

  std::unique_ptr<listener::BodySource> body_;
  const AccountBytes& mon_;
  bool lan_;
  std::string key_;
  int64_t pending_ = 0;  // bytes handed out since the last report
};

}  // namespace

base::Result<void> CountingWriter::Write(std::string_view data) {
  auto r = rw_.Write(data);
  // The server's writer takes all or nothing.
  mon_(key_, r ? int64_t(data.size()) : 0, lan_);
  return r;
}

base::Result<std::unique_ptr<listener::Hijacked>> CountingWriter::Hijack() {
  return base::Fail("api: a byte-counted response cannot take the connection over");
}

base::Result<void> CountingWriter::SendBody(std::unique_ptr<listener::BodySource> body) {
  return rw_.SendBody(std::make_unique<CountedBody>(std::move(body), mon_, lan_, key_));
}

}  // namespace orvo::api

namespace orvo::api {

listener::Handler Server::CountBytesKeyed(listener::Handler h,
                                          std::function<std::string(const listener::Request&)> keyOf) {
  if (!mon_) return h;
  return [this, h = std::move(h), keyOf = std::move(keyOf)](listener::Request& r, listener::ResponseWriter& w) {
    CountingWriter counted(w, mon_, lan_.IsLan(r), keyOf ? keyOf(r) : "");
    h(r, counted);
  };
}

}  // namespace orvo::api
