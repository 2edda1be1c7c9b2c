/*
 * Finds the handler for a request's path and method in a tree of path segments and runs it. Add
 * grows the tree one pattern at a time; Serve splits and decodes the request path, lets Matcher
 * search the tree, stores the captured values on the request and calls the handler, which reads
 * them back through PathParam. A known path without the method gets 405, and an unknown one goes
 * to writeNotFound. Serve only reads the tree, so the Add calls belong before the first Serve.
 */
#include "api/router.h"

#include <map>
#include <optional>

#include "api/reply.h"

namespace orvo::api {

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  // Parameter children: (name, literal suffix); those with a suffix are tried first.
  struct Param {
    std::string name;
    std::string suffix;
    std::unique_ptr<Node> node;
  };
  std::vector<Param> params;
  // Method to handler, in registration order (the order of the "Allow" headers).
  std::vector<std::pair<std::string, listener::Handler>> methods;
};

namespace {

// The views point into path, so its text must outlive them. Empty segments are kept: "/" gives one
// empty segment and "/a/" gives "a" and "", so a trailing slash makes a different path.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path segment with its percent escapes decoded; a malformed escape stays as written.
std::string decodeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

struct Match {
  const Router::Node* node = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
};

}  // namespace

// Depth-first over the tree, static children before parameters. The first node found for the
// whole path whose methods include the request's wins; failing that, the first node found at all
// answers 405 with its methods.
class Matcher {
 public:
  Matcher(std::string_view method, const std::vector<std::string>& segments) : method_(method), segments_(segments) {}

  void walk(const Router::Node& n, std::size_t i, std::vector<std::pair<std::string, std::string>>& params) {
    if (found) return;
    if (i == segments_.size()) {
      // An inner node such as "/v1" has no methods of its own; returning here leaves it a 404 and
      // not a 405 with nothing to allow.
      if (n.methods.empty()) return;
      for (const auto& [m, h] : n.methods)
        if (m == method_) {
          // params is copied because the callers pop their entries as the recursion unwinds.
          found = Match{&n, params};
          return;
        }
      if (!firstPath) firstPath = &n;
      return;
    }
    const std::string& seg = segments_[i];
    // A static hit does not end the search: DELETE /v1/libraries/scan reaches the static "scan"
    // node, which has only POST, so the walk goes on and matches {libraryID} with the value
    // "scan".
    if (auto it = n.statics.find(seg); it != n.statics.end()) walk(*it->second, i + 1, params);
    for (const auto& p : n.params) {
      if (found) return;
      std::string value = seg;
      if (!p.suffix.empty()) {
        // With the suffix ".vtt", "3.vtt" gives "3", but "3.en.vtt" is passed over, since its text
        // from the first dot is ".en.vtt". A bare ".vtt" leaves an empty value and is skipped
        // below.
        auto dot = seg.find('.');
        if (dot == std::string::npos || seg.substr(dot) != p.suffix) continue;
        value = seg.substr(0, dot);
      }
      if (value.empty()) continue;
      params.emplace_back(p.name, value);
      walk(*p.node, i + 1, params);
      params.pop_back();
    }
  }

  std::optional<Match> found;
  const Router::Node* firstPath = nullptr;

 private:
  std::string_view method_;
  const std::vector<std::string>& segments_;
};

std::string_view PathParam(const listener::Request& r, std::string_view name) {
  auto params = r.Value<PathParams>();
  if (!params) return {};
  for (const auto& [k, v] : params->values)
    if (k == name) return v;
  return {};
}

Router::Router() : root_(std::make_unique<Node>()) {}
// The destructor and the moves are defined here because unique_ptr needs the complete Node to
// delete it.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::Add(std::string_view method, std::string_view pattern, listener::Handler handler) {
  Node* n = root_.get();
  for (std::string_view seg : splitSegments(pattern)) {
    if (seg.starts_with('{')) {
      auto close = seg.find('}');
      std::string name(seg.substr(1, close - 1));
      std::string suffix(seg.substr(close + 1));
      Node* next = nullptr;
      for (auto& p : n->params)
        if (p.name == name && p.suffix == suffix) next = p.node.get();
      if (!next) {
        Node::Param p{name, suffix, std::make_unique<Node>()};
        next = p.node.get();
        // Suffixed parameters are more specific: they go before the bare ones.
        auto at = suffix.empty() ? n->params.end() : n->params.begin();
        // Moving p leaves next valid, as the node itself stays where it is on the heap.
        n->params.insert(at, std::move(p));
      }
      n = next;
    } else {
      auto& child = n->statics[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
  }
  n->methods.emplace_back(method, std::move(handler));
}

void Router::Serve(listener::Request& r, listener::ResponseWriter& w) const {
  std::vector<std::string> segments;
  // Splitting comes before decoding, so "%2F" turns into a slash inside one segment and not into a
  // separator.
  for (std::string_view s : splitSegments(r.path)) segments.push_back(decodeSegment(s));
  Matcher m(r.method, segments);
  std::vector<std::pair<std::string, std::string>> params;
  // splitSegments treats "healthz" and "/healthz" alike, so the leading slash is required here.
  if (r.path.starts_with('/')) m.walk(*root_, 0, params);
  if (m.found) {
    for (const auto& [method, h] : m.found->node->methods)
      if (method == r.method) {
        r.SetValue(std::make_shared<PathParams>(PathParams{std::move(m.found->params)}));
        h(r, w);
        return;
      }
  }
  if (m.firstPath) {
    for (const auto& [method, h] : m.firstPath->methods) w.Header().Add("Allow", method);
    w.WriteHeader(405);
    return;
  }
  writeNotFound(w);
}

}  // namespace orvo::api
