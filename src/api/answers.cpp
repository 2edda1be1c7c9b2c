/*
 * Turns failures into problem replies for the route groups and keeps what a client should not read
 * in the log, through the request's own logger where there is one.
 */
#include "api/answers.h"

#include <utility>

#include "api/reply.h"
#include "auth/principal.h"
#include "reqlog/reqlog.h"

namespace orvo::api {

Answers::Answers(base::Logger log) : log_(std::move(log)) {}

base::Logger Answers::ReqLog(const listener::Request& r) const {
  if (auto info = r.Value<reqlog::Info>()) return info->Logger();
  return log_;
}

void Answers::Internal(listener::ResponseWriter& w, const listener::Request& r, const base::Error& err) const {
  // Tested first, since a cancelled context can itself be what made the work fail.
  if (r.ctx.Done() || r.ClientGone()) {
    ReqLog(r).Debug("request cancelled by client", {base::Err(err), {"method", r.method}, {"path", r.path}});
    return;
  }
  ReqLog(r).Error("internal error", {base::Err(err), {"method", r.method}, {"path", r.path}});
  writeProblem(w, problem::New(500, "internal", "Internal error"));
}

void Answers::WriteOwnerDetail(listener::ResponseWriter& w, const listener::Request& r, problem::Problem p,
                               std::string detail) const {
  auto principal = r.Value<auth::Principal>();
  // A request without a principal is treated like a non-owner's.
  if (principal && principal->Role == "owner") return writeProblem(w, p.WithDetail(std::move(detail)));
  // The detail is moved only on the owner's return above, so it is still whole here.
  ReqLog(r).Warn("problem detail withheld from a non-owner",
                 {{"code", p.code}, {"title", p.title}, {"detail", detail}});
  writeProblem(w, p);
}

}  // namespace orvo::api
