/*
 * Parses the built-in page files once and renders the pages from them. Pages::Parse fills a
 * Templates record file by file and builds a Pages only when all of them have parsed, so rendering
 * works on a complete set. Setup and Landing pass their data as named values and let the templates
 * fetch shared parts from the same record.
 */
#include "setup/pages.h"

#include <boost/json/object.hpp>

#include "base/json.h"
#include "setup/page_template.h"
#include "setup_pages.h"

namespace orvo::setup {

struct Pages::Templates {
  PageTemplate setup;
  PageTemplate landing;
  // The parts both pages share: the font faces with the wordmark's style, and the wordmark.
  PageTemplate brand;
  PageTemplate wordmark;

  // The returned function points back at this record and must not outlive it. A name it does not
  // know gives null, which renders as nothing.
  PageTemplate::Parts parts() const {
    return [this](std::string_view name) -> const PageTemplate* {
      if (name == "brand") return &brand;
      if (name == "wordmark") return &wordmark;
      return nullptr;
    };
  }
};

namespace {

base::Result<PageTemplate> parse(std::string_view file) {
  auto text = embedded::EmbeddedFile(file);
  if (!text) return base::Fail("setup: page " + std::string(file) + " is not built in");
  auto t = PageTemplate::Parse(*text);
  if (!t) return base::Fail(t.error().Wrap("setup: page " + std::string(file)));
  return t;
}

// The page's configuration as a script sees it: JSON with "<", ">", "&", U+2028 and U+2029
// escaped, so no value can end the script or start markup.
std::string scriptJSON(const PageData& d) {
  boost::json::object o;
  o["appUrl"] = d.AppURL;
  o["name"] = d.Name;
  o["serverId"] = d.ServerID;
  o["serverHash"] = d.ServerHash;
  o["directZone"] = d.DirectZone;
  o["version"] = d.Version;
  o["claimed"] = d.Claimed;
  return base::WriteJSONHTMLSafe(o);
}

}  // namespace

Pages::Pages(std::unique_ptr<Templates> t) : t_(std::move(t)) {}
// Defined here because destroying the unique_ptr needs the full Templates type, which the header
// only declares.
Pages::~Pages() = default;

base::Result<std::unique_ptr<Pages>> Pages::Parse() {
  auto t = std::make_unique<Templates>();
  // The slots point into the heap record, so they stay valid until t is moved into the result
  // below.
  for (auto [file, slot] : {std::pair{"setup.html", &t->setup}, std::pair{"landing.html", &t->landing},
                            std::pair{"brand.css", &t->brand}, std::pair{"wordmark.html", &t->wordmark}}) {
    auto parsed = parse(file);
    if (!parsed) return base::Fail(parsed.error());
    *slot = std::move(*parsed);
  }
  // The constructor is private, out of reach for make_unique, hence the plain new.
  return std::unique_ptr<Pages>(new Pages(std::move(t)));
}

// config is already escaped for a script, so a template has to insert it with three braces; two
// would turn its quotes into HTML entities.
base::Result<std::string> Pages::Setup(const PageData& d) const {
  return t_->setup.Render(
      {{"name", d.Name}, {"version", d.Version}, {"serverHash", d.ServerHash}, {"config", scriptJSON(d)}}, t_->parts());
}

base::Result<std::string> Pages::Landing(const LandingData& d) const {
  return t_->landing.Render(
      {{"title", d.Title}, {"lede", d.Lede}, {"version", d.Version}, {"href", d.Href}, {"cta", d.Cta}}, t_->parts());
}

std::optional<std::string_view> Font(std::string_view file) {
  // Limits the lookup to names directly under fonts/: "sub/x.woff2" and "x.css" are both turned
  // down before it.
  if (file.find('/') != std::string_view::npos || !file.ends_with(".woff2")) return std::nullopt;
  return embedded::EmbeddedFile("fonts/" + std::string(file));
}

}  // namespace orvo::setup
