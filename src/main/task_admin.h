// The owner's task routes over the maintenance runner: its statuses, window and backup folder in
// the API's own forms, and its refusals as the API's errors.
#pragma once

#include "api/admin_hooks.h"
#include "tasks/runner.h"

namespace orvo::cmd {

api::TaskAdmin taskAdmin(tasks::Runner& runner);

}  // namespace orvo::cmd
