#include "api/answers.h"

#include <utility>

#include "api/reply.h"
#include "auth/principal.h"
#include "reqlog/reqlog.h"

namespace orvo::api {

Answers::Answers(base::Logger log) : log_(std::move(log)) {}

base::Logger Answers::reqLog(const listener::Request& r) const {
  if (auto info = r.Value<reqlog::Info>()) return info->Logger();
  return log_;
}

void Answers::internal(listener::ResponseWriter& w, const listener::Request& r, const base::Error& err) const {
  if (r.ctx.done() || r.ClientGone()) {
    reqLog(r).debug("request cancelled by client", {base::Err(err), {"method", r.method}, {"path", r.path}});
    return;
  }
  reqLog(r).error("internal error", {base::Err(err), {"method", r.method}, {"path", r.path}});
  writeProblem(w, problem::New(500, "internal", "Internal error"));
}

void Answers::writeOwnerDetail(listener::ResponseWriter& w, const listener::Request& r, problem::Problem p,
                               std::string detail) const {
  auto principal = r.Value<auth::Principal>();
  if (principal && principal->Role == "owner") return writeProblem(w, p.WithDetail(std::move(detail)));
  reqLog(r).warn("problem detail withheld from a non-owner",
                 {{"code", p.code}, {"title", p.title}, {"detail", detail}});
  writeProblem(w, p);
}

}  // namespace orvo::api
