// The setup page and the landing page, compiled into the program as templates, and the two
// fonts they load. Templates escape by context: text and attribute values as HTML, the page's
// configuration inside its script as JSON that cannot close the script.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvo::setup {

// What the setup page is rendered with; its script receives the whole record as JSON.
struct PageData {
  std::string AppURL{};
  std::string Name{};
  std::string ServerID{};
  std::string ServerHash{};
  std::string DirectZone{};
  std::string Version{};
  bool Claimed = false;
};

// What the landing page of a claimed server shows.
struct LandingData {
  std::string Title{};
  std::string Lede{};
  std::string Version{};
  std::string Href{};
  std::string Cta{};
};

class Pages {
 public:
  // Parses both templates; a template that does not parse is an error that stops the start.
  static base::Result<std::unique_ptr<Pages>> Parse();
  ~Pages();

  base::Result<std::string> Setup(const PageData& d) const;
  base::Result<std::string> Landing(const LandingData& d) const;

 private:
  struct Templates;
  explicit Pages(std::unique_ptr<Templates> t);
  std::unique_ptr<Templates> t_;
};

// The bytes of a font of the pages ("bricolage-grotesque-latin-opsz-normal.woff2"); none for
// any other name.
std::optional<std::string_view> Font(std::string_view file);

}  // namespace orvo::setup
