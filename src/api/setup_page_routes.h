// The pages of the setup road, open to everyone: the landing page (a redirect to the setup page
// while the server is unclaimed), the setup page and its fonts.
#pragma once

#include <string>

#include "api/caller.h"

namespace orvo::config {
class Config;
}
namespace orvo::identity {
struct Identity;
}
namespace orvo::setup {
class Pages;
}

namespace orvo::api {

class Answers;

class SetupPageRoutes {
 public:
  // selfHash: the server hash the setup page shows before a claim; pages may be absent (the
  // pages then answer 500).
  SetupPageRoutes(const config::Config& cfg, const identity::Identity& id, std::string selfHash, std::string version,
                  const setup::Pages* pages, const Answers& answers);

  void HandleRoot(listener::Request& r, listener::ResponseWriter& w, const Caller&);
  void HandleSetupPage(listener::Request& r, listener::ResponseWriter& w, const Caller&);
  void HandleSetupFont(listener::Request& r, listener::ResponseWriter& w, const Caller&);

 private:
  const config::Config& cfg_;
  const identity::Identity& id_;
  std::string selfHash_;
  std::string version_;
  const setup::Pages* pages_;
  const Answers& answers_;
};

}  // namespace orvo::api
