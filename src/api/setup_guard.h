// Who may make the setup calls: local peers only, never through the relay, and only under a
// Host that a drive-by page cannot point at this server (DNS rebinding).
#pragma once

#include <string_view>

#include "config/config.h"
#include "listener/http.h"

namespace orvo::api {

// A loopback, private or link-local peer that did not come through the relay, naming as Host an
// IP address, "localhost", a name without a dot, thisHost, a ".local", ".lan", ".home.arpa" or
// ".internal" name, or (claimed, cred set) a direct host name "<label>.<hash>.<zone>".
bool SetupCallIsLocal(const listener::Request& r, const config::Credential* cred, std::string_view thisHost);

// The whole guard of a setup call: the setup header, a JSON body, a same-origin browser and a
// local call; answers a refused call itself and then gives false.
bool GuardSetup(listener::Request& r, listener::ResponseWriter& w, const config::Config& cfg);

}  // namespace orvo::api
