// The listening side of the run command: the port bound at start-up, the channel that relayed
// connections join, and the TLS holder with the context made early over it.
#pragma once

#include <future>
#include <optional>
#include <string>

#include "base/error.h"
#include "listener/chan_listener.h"
#include "listener/tcp_listener.h"
#include "tlsmgr/deferred.h"

namespace orvo::cmd {

struct Listening {
  std::optional<listener::TCPListener> tcp;  // handed to the sniffer
  std::string listenAddr;
  int boundPort = 0;
  std::optional<listener::ChanListener> chan;
  tlsmgr::Deferred deferred;
  std::future<base::Result<tlsmgr::SslCtxPtr>> tlsContextMade;  // until startHTTP takes it
};

struct Foundation;

// The listening port: a manual public port when the preferences ask for one, else the base port.
// Connections wait in the backlog from here until the sniffer accepts.
base::Result<void> bindListener(Foundation& f, Listening& l);

}  // namespace orvo::cmd
