// A whole text answer (a long JSON reply) sent as its client takes it, so that a client that
// does not read it holds the text alone, never the handler's thread or what the handler built.
#pragma once

#include <string>

#include "base/error.h"
#include "listener/http.h"

namespace orvo::listener {

// Sends text as the body: a short one is written at once; a longer one is handed over (SendBody)
// in pages of its own, each given back to the system as soon as it has gone out, and the rest
// when the answer ends, whatever the allocator would have kept.
base::Result<void> SendText(ResponseWriter& w, std::string text);

}  // namespace orvo::listener
