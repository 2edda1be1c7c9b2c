/*
 * Splits a template at its tags into pieces, then renders by joining them with values filled in.
 * Parse goes through the text once from left to right and stores views into it, not copies.
 * renderInto follows the pieces in order and, for a part, runs the part's own template into the
 * same output with the same values.
 */
#include "setup/page_template.h"

#include "base/text.h"

namespace orvo::setup {

namespace {

// Reads only the input, so the ampersands it adds are not escaped again. Both kinds of quote are
// covered, so a value fits in an attribute quoted either way.
void appendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
}

}  // namespace

base::Result<PageTemplate> PageTemplate::Parse(std::string_view text) {
  PageTemplate t;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find("{{", at);
    // With no tag left, open is npos and substr stops at the end, giving the remaining text. For
    // "Hi {{name}}!" open is 3, the name spans 5 to 9, and at moves on to 11, the "!".
    if (open != at) t.pieces_.push_back({Kind::Text, text.substr(at, open - at)});
    if (open == std::string_view::npos) break;
    const bool raw = text.substr(open).starts_with("{{{");
    const std::string_view close = raw ? "}}}" : "}}";
    const std::size_t inner = open + (raw ? 3 : 2);
    const std::size_t end = text.find(close, inner);
    if (end == std::string_view::npos) return base::Fail("unclosed tag at " + std::to_string(open));
    std::string_view name = base::TrimSpace(text.substr(inner, end - inner));
    Kind kind = raw ? Kind::Raw : Kind::Escaped;
    if (!raw && !name.empty() && name.front() == '>') {
      kind = Kind::Part;
      name = base::TrimSpace(name.substr(1));
    } else if (!raw && !name.empty() && std::string_view("#^/!=&").find(name.front()) != std::string_view::npos) {
      return base::Fail("unsupported tag at " + std::to_string(open));
    }
    // Checked after the ">" is removed, so a part tag without a name fails too.
    if (name.empty()) return base::Fail("empty tag at " + std::to_string(open));
    t.pieces_.push_back({kind, name});
    at = end + close.size();
  }
  return t;
}

std::string PageTemplate::Render(const Values& values, const Parts& parts) const {
  std::string out;
  renderInto(out, values, parts);
  return out;
}

void PageTemplate::renderInto(std::string& out, const Values& values, const Parts& parts) const {
  auto value = [&](std::string_view name) -> std::string_view {
    // The first match wins if a name occurs twice.
    for (const auto& [n, v] : values)
      if (n == name) return v;
    return {};
  };
  for (const Piece& p : pieces_) {
    switch (p.kind) {
      case Kind::Text: out += p.text; break;
      case Kind::Escaped: appendEscaped(out, value(p.text)); break;
      case Kind::Raw: out += value(p.text); break;
      case Kind::Part:
        if (const PageTemplate* part = parts(p.text)) part->renderInto(out, values, parts);
        break;
    }
  }
}

}  // namespace orvo::setup
