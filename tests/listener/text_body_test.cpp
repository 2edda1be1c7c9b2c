// A long text answer handed over in a private mapping: when nothing can be allocated for it, the
// mapping is not left behind. A binary of its own, since it replaces the allocation functions to
// refuse them on demand.
#include "listener/text_body.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "net_client.h"
#include "process_memory.h"

namespace {

// Set on a thread: every allocation of that thread fails.
thread_local bool refuseAllocations = false;

}  // namespace

void* operator new(std::size_t n) {
  if (refuseAllocations) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace orvo::listener {
namespace {

using namespace testing;

TEST(SendText, LeavesNoMappingBehindWhenItsBodyCannotBeAllocated) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The sanitizers' allocators keep what is freed for a while: the memory cannot show the leak.
  GTEST_SKIP() << "a sanitizer's allocator stands in for glibc's";
#endif
  constexpr int64_t TextMiB = 64;
  int64_t change = 0;
  bool refused = false;
  Front f(
      [&](Request&, ResponseWriter& w) {
        std::string text(std::size_t(TextMiB) << 20, 't');
        int64_t before = orvo::testing::StatusMiB("VmRSS");
        refuseAllocations = true;
        try {
          (void)SendText(w, std::move(text));
        } catch (const std::bad_alloc&) {
          refused = true;
        }
        refuseAllocations = false;
        // The text has gone either way; a mapping of it left behind would stand in its place.
        change = orvo::testing::StatusMiB("VmRSS") - before;
      },
      nullptr);
  f.start();
  SocketStream client(Dial(f.port));
  ASSERT_TRUE(client.write("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(client.readResponse());
  EXPECT_TRUE(refused);
  EXPECT_LT(change, -TextMiB / 2) << "a mapping of the text stayed";
}

}  // namespace
}  // namespace orvo::listener
