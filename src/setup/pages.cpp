#include "setup/pages.h"

#include <kainjow/mustache.hpp>

#include <boost/json/object.hpp>

#include "base/json.h"
#include "setup_pages.h"

namespace orvo::setup {

namespace mu = kainjow::mustache;

struct Pages::Templates {
  mu::mustache setup;
  mu::mustache landing;
};

namespace {

base::Result<mu::mustache> parse(std::string_view file) {
  auto text = embedded::EmbeddedFile(file);
  if (!text) return base::Fail("setup: page " + std::string(file) + " is not built in");
  mu::mustache t{std::string(*text)};
  if (!t.is_valid()) return base::Fail("setup: page " + std::string(file) + ": " + t.error_message());
  return t;
}

// The parts both pages share: the font faces with the wordmark's style, and the wordmark.
void addPartials(mu::data& d) {
  for (std::string_view part : {"brand.css", "wordmark.html"}) {
    std::string text(embedded::EmbeddedFile(part).value_or(""));
    d.set(std::string(part.substr(0, part.find('.'))), mu::partial([text] { return text; }));
  }
}

base::Result<std::string> render(mu::mustache& t, mu::data& d) {
  addPartials(d);
  std::string out = t.render(d);
  if (!t.is_valid()) return base::Fail("setup: render: " + t.error_message());
  return out;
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
Pages::~Pages() = default;

base::Result<std::unique_ptr<Pages>> Pages::Parse() {
  for (std::string_view part : {"brand.css", "wordmark.html"})
    if (auto parsed = parse(part); !parsed) return base::Fail(parsed.error());
  auto setup = parse("setup.html");
  if (!setup) return base::Fail(setup.error());
  auto landing = parse("landing.html");
  if (!landing) return base::Fail(landing.error());
  return std::unique_ptr<Pages>(new Pages(std::make_unique<Templates>(Templates{std::move(*setup), std::move(*landing)})));
}

base::Result<std::string> Pages::Setup(const PageData& d) const {
  mu::data data;
  data.set("name", d.Name);
  data.set("version", d.Version);
  data.set("serverHash", d.ServerHash);
  data.set("config", scriptJSON(d));
  std::lock_guard lock(mu_);
  return render(t_->setup, data);
}

base::Result<std::string> Pages::Landing(const LandingData& d) const {
  mu::data data;
  data.set("title", d.Title);
  data.set("lede", d.Lede);
  data.set("version", d.Version);
  data.set("href", d.Href);
  data.set("cta", d.Cta);
  std::lock_guard lock(mu_);
  return render(t_->landing, data);
}

std::optional<std::string_view> Font(std::string_view file) {
  if (file.find('/') != std::string_view::npos || !file.ends_with(".woff2")) return std::nullopt;
  return embedded::EmbeddedFile("fonts/" + std::string(file));
}

}  // namespace orvo::setup
