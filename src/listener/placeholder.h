// The handler served until the API's route table stands: "/healthz" and a problem 404.
#pragma once

#include <string>

#include "listener/http.h"

namespace orvo::listener {

// GET or HEAD "/healthz" answers {"status":"ok","service":"orvo-server","version":…,"commit":…};
// every other request a not_found problem.
Handler PlaceholderHandler(std::string version, std::string commit);

}  // namespace orvo::listener
