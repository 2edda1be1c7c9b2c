// The process log handler: sends each record to standard error (through the inner handler),
// to its component's file (WARN and ERROR of other components also to the server file) and to
// the core's ring. The attributes "component" and "req" outside any group pick the file and the
// request tag of the line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "logbuf/core.h"

namespace orvo::logbuf {

class Handler final : public base::LogHandler, public std::enable_shared_from_this<Handler> {
 public:
  Handler(std::shared_ptr<base::LogHandler> inner, std::shared_ptr<Core> core);

  bool Enabled(int level) const override;
  void Handle(const base::LogRecord& record) override;
  std::shared_ptr<base::LogHandler> WithAttrs(const std::vector<base::Attr>& attrs) const override;
  std::shared_ptr<base::LogHandler> WithGroup(std::string_view name) const override;

 private:
  void handleResolved(const base::LogRecord& record);

  std::shared_ptr<base::LogHandler> inner_;
  std::shared_ptr<Core> core_;
  std::vector<base::Attr> attrs_;  // keys carry the group prefix open when attached; values resolved
  std::vector<std::string> groups_;
  std::string prefix_;     // open groups joined by "." plus a final ".", or ""
  std::string component_;  // "" = server
  std::string req_;        // "" = none
};

// The handler over the standard-error handler and the core.
std::shared_ptr<base::LogHandler> NewHandler(std::shared_ptr<base::LogHandler> inner, std::shared_ptr<Core> core);

}  // namespace orvo::logbuf
