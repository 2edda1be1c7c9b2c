/*
 * Builds problem values and renders them as text or JSON. New gives the base value, the With*
 * calls refine copies of it, and Error and JSON read the result without changing it.
 */
#include "problem/problem.h"

#include <boost/json.hpp>

#include "base/json.h"

namespace orvo::problem {

Problem New(int status, std::string code, std::string title) {
  Problem p;
  p.type = "about:blank";
  p.title = std::move(title);
  p.status = status;
  p.code = std::move(code);
  return p;
}

Problem Problem::WithDetail(std::string d) const {
  Problem p = *this;
  p.detail = std::move(d);
  return p;
}

Problem Problem::WithField(std::string f) const {
  Problem p = *this;
  p.field = std::move(f);
  return p;
}

std::string Problem::Error() const { return code + ": " + (detail.empty() ? title : detail); }

std::string Problem::JSON() const {
  // The object keeps insertion order, so the order of these assignments is the key order of the
  // body.
  boost::json::object o;
  o["type"] = type;
  o["title"] = title;
  o["status"] = status;
  if (!detail.empty()) o["detail"] = detail;
  o["code"] = code;
  if (!field.empty()) o["field"] = field;
  return base::WriteJSONHTMLSafe(o);
}

}  // namespace orvo::problem
