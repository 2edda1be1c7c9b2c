// The built-in pages' templates: literal text with {{name}} (the value HTML-escaped), {{{name}}}
// (the value as is) and {{> name}} (a shared part, itself a template) in between. Parsing only
// marks where the tags are, so a parsed page costs a few dozen bytes beside its built-in text,
// and rendering joins the pieces.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvo::setup {

class PageTemplate {
 public:
  // The values a page is rendered with, by name; a name without a value renders as nothing.
  using Values = std::vector<std::pair<std::string_view, std::string>>;
  // The parsed part of a name; none for a name that is not a part.
  using Parts = std::function<const PageTemplate*(std::string_view name)>;

  // Splits text, which must outlive the template, at its tags. An unclosed tag, an empty name
  // or any other kind of tag (sections, comments, delimiter changes) is an error.
  static base::Result<PageTemplate> Parse(std::string_view text);

  std::string Render(const Values& values, const Parts& parts) const;

 private:
  enum class Kind { Text, Escaped, Raw, Part };
  struct Piece {
    Kind kind;
    std::string_view text;  // the literal text, or the tag's name
  };
  void renderInto(std::string& out, const Values& values, const Parts& parts) const;
  std::vector<Piece> pieces_;
};

}  // namespace orvo::setup
