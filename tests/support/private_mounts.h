// Mounts that a test makes stay inside its own process and the children it starts, and go with
// them: a test that dies leaves none behind on the machine.
#pragma once

#include <sched.h>
#include <sys/mount.h>

namespace orvo::testing {

// Moves the calling process into a mount namespace of its own whose mounts do not reach the
// machine's; call while the process has one thread. False where the sandbox does not allow it
// (mounts then reach the machine, and the test must remove them itself).
inline bool PrivateMounts() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace orvo::testing
