// The pages of the program and its loaded libraries that the process only reads: code, constants
// and unwind tables. Start-up and a burst of requests leave thousands of them mapped (the kernel
// maps 16 neighbours with every page read), though a resting server runs little of that code again.
#pragma once

#include <cstddef>

namespace orvo::cmd {

// Unmaps the read-only pages of every loaded object from this process. They stay in the kernel's
// page cache, so code that runs again faults its pages back in without reading the disk. A page
// that a write made private to the process (a patched instruction of a debugger or probe) is kept
// as it is. Returns the bytes unmapped.
std::size_t releaseReadOnlyImagePages();

}  // namespace orvo::cmd
