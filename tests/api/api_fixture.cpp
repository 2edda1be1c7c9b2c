#include "api_fixture.h"

#include <gtest/gtest.h>

namespace orvo::api::testing {

APIFixture::APIFixture() : dataDir_(tmp_.file("data")), capture_(std::make_shared<orvo::testing::CaptureLog>()) {
  auto cfg = config::Load(dataDir_);
  if (!cfg) throw std::runtime_error(cfg.error().message());
  cfg_ = std::move(*cfg);
  auto id = identity::Load(cfg_->IdentityDir());
  if (!id) throw std::runtime_error(id.error().message());
  id_ = *id;
  auto dbs = db::Open(cfg_->DBPath(), cfg_->StatsDBPath());
  if (!dbs) throw std::runtime_error(dbs.error().message());
  dbs_ = *dbs;
  st_.emplace(dbs_.catalogue, dbs_.stats);
  bus_ = std::make_shared<events::Bus>();
  svc_.cfg = cfg_.get();
  svc_.id = &id_;
  svc_.build = BuildInfo{"1.2.3", "", "", 0};
  svc_.store = &*st_;
  svc_.events = bus_.get();
  svc_.log = base::Logger(capture_);
}

APIFixture::~APIFixture() = default;

void APIFixture::serve() {
  server_ = std::make_unique<Server>(svc_);
  // The front wants a TLS configuration; these tests speak plain HTTP only.
  listener::TLSConfig tls(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  front_ = std::make_unique<listener::testing::Front>(server_->Handler(), std::move(tls));
  front_->start();
}

listener::testing::Response APIFixture::send(const Call& c) const {
  listener::testing::SocketStream s(listener::testing::Dial(port()));
  std::string req = c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + c.headers;
  if (!c.body.empty() || c.method == "PATCH" || c.method == "POST" || c.method == "PUT")
    req += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
  req += "\r\n" + c.body;
  EXPECT_TRUE(s.write(req));
  auto r = s.readResponse(c.method == "HEAD");
  EXPECT_TRUE(r) << c.method << " " << c.target;
  return r ? *r : listener::testing::Response{};
}

}  // namespace orvo::api::testing
