/*
 * Looks header fields up by scanning them in order, and gives requests a peer test and a bounded
 * body read built on the virtual Read.
 */
#include "listener/http.h"

#include <strings.h>

#include <algorithm>

#include "listener/conn.h"

namespace orvo::listener {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  // Sizes are compared first: strncasecmp alone would accept a longer b that starts with a.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The view points into the stored field, so a later Set, Add or Del can leave it dangling.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (SameName(k, name)) return v;
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (SameName(k, name)) out.emplace_back(v);
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return SameName(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // A replaced field moves to the end of the order.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return SameName(f.first, name); });
}

bool Request::LoopbackPeer() const { return !tunnel && IsLoopbackPeer(remoteAddr); }

base::Result<std::string> Request::ReadAll(std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // Tested before appending: with limit 10 and 8 bytes held, 2 more pass and 3 fail.
    if (out.size() + *n > limit) return base::Fail(ErrBodyTooLarge);
    out.append(buf, *n);
  }
}

}  // namespace orvo::listener
