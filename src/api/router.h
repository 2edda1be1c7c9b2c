// The API's router: static segments before parameters, parameters with a literal suffix
// ("{streamIndex}.vtt"), methods per path with 405 and "Allow", no automatic HEAD, and a plain
// text 404 for unknown paths.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "listener/http.h"

namespace orvo::api {

// The path parameters of the matched route, carried by the request.
struct PathParams {
  std::vector<std::pair<std::string, std::string>> values;
};

// The value of the path parameter name ("" when the route has none of that name).
std::string_view PathParam(const listener::Request& r, std::string_view name);

class Router {
 public:
  // One path segment of the tree (defined in router.cpp).
  struct Node;

  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // pattern: "/"-separated segments, each literal, "{name}" (one non-empty segment without "/")
  // or "{name}" followed by a literal suffix (the value ends at the first ".").
  void Add(std::string_view method, std::string_view pattern, listener::Handler handler);
  void Serve(listener::Request& r, listener::ResponseWriter& w) const;

 private:
  std::unique_ptr<Node> root_;
};

}  // namespace orvo::api
