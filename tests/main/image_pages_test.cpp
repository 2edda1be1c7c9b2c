#include "main/image_pages.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace orvo::cmd {
namespace {

constexpr std::size_t kPage = 4096;

constexpr std::uint32_t tableValue(std::uint32_t i) { return i * 2654435761u ^ (i >> 7); }

constexpr std::array<std::uint32_t, 64 * 1024> makeTable() {
  std::array<std::uint32_t, 64 * 1024> t{};
  for (std::uint32_t i = 0; i < t.size(); ++i) t[i] = tableValue(i);
  return t;
}

// 256 KiB of constants in the program's read-only data.
constexpr auto kTable = makeTable();

// Two pages of constants of their own, one of which the test patches as a debugger would.
alignas(kPage) constexpr std::array<unsigned char, 2 * kPage> kPatchable{1, 2, 3};

// This process's page table, opened before a release, so that whether a page is mapped can be read
// right after the release, before the test reads any other constant: a read fault maps the cached
// neighbours of the faulting page as well, and the program's other constants (this file's strings
// among them) may lie in the pages beside the ones under test.
class PageTable {
 public:
  PageTable() : fd_(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC)) { EXPECT_GE(fd_, 0); }
  ~PageTable() { ::close(fd_); }
  PageTable(const PageTable&) = delete;
  PageTable& operator=(const PageTable&) = delete;

  // Whether the page holding p is mapped into this process right now.
  bool Mapped(const void* p) const {
    std::uint64_t entry = 0;
    auto at = off_t(reinterpret_cast<std::uintptr_t>(p) / kPage * sizeof entry);
    EXPECT_EQ(::pread(fd_, &entry, sizeof entry, at), ssize_t(sizeof entry));
    return entry >> 63;
  }

 private:
  int fd_;
};

// A read the compiler cannot answer from the constant's initialiser.
unsigned char readByte(const unsigned char* p) { return *static_cast<const volatile unsigned char*>(p); }

TEST(ImagePages, ReadOnlyPagesLeaveAndComeBackUnchanged) {
  std::vector<std::uint32_t> expected(kTable.size());
  for (std::uint32_t i = 0; i < expected.size(); ++i) expected[i] = tableValue(i);
  const std::uint32_t* middle = &kTable[kTable.size() / 2];
  ASSERT_EQ(std::memcmp(kTable.data(), expected.data(), sizeof kTable), 0);
  PageTable pages;
  ASSERT_TRUE(pages.Mapped(middle));

  const std::size_t released = releaseReadOnlyImagePages();
  const bool middleMapped = pages.Mapped(middle);
  EXPECT_GE(released, sizeof kTable);
  EXPECT_FALSE(middleMapped);

  EXPECT_EQ(std::memcmp(kTable.data(), expected.data(), sizeof kTable), 0);
  EXPECT_TRUE(pages.Mapped(middle));
}

TEST(ImagePages, APageAWriteMadePrivateStays) {
  auto* page = const_cast<unsigned char*>(kPatchable.data());
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(page) % kPage, 0u);
  ASSERT_EQ(::mprotect(page, kPage, PROT_READ | PROT_WRITE), 0);
  *static_cast<volatile unsigned char*>(page) = 0xcc;
  ASSERT_EQ(::mprotect(page, kPage, PROT_READ), 0);
  const unsigned char* untouched = page + kPage;
  ASSERT_EQ(readByte(untouched), 0);
  PageTable pages;

  releaseReadOnlyImagePages();
  const bool untouchedMapped = pages.Mapped(untouched);

  EXPECT_EQ(readByte(page), 0xcc);
  EXPECT_EQ(readByte(page + 1), 2);
  EXPECT_FALSE(untouchedMapped);
}

// The program's headers lie in its first read-only page, which the release reads to find the
// pages it releases; it is given back with the others, not read again afterwards.
TEST(ImagePages, TheProgramHeadersPageLeavesToo) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's runtime maps this page back while the objects are listed, with no read of
  // the release's own; the plain and address-sanitizer builds check the rule.
  GTEST_SKIP() << "the ThreadSanitizer runtime reads the program's first page itself";
#endif
  const auto* headers = reinterpret_cast<const unsigned char*>(::getauxval(AT_PHDR));
  ASSERT_NE(headers, nullptr);
  // A first release binds the library functions the release calls: binding one at its first
  // call reads the program's symbol tables, which lie beside its headers.
  releaseReadOnlyImagePages();
  readByte(headers);
  PageTable pages;
  ASSERT_TRUE(pages.Mapped(headers));

  releaseReadOnlyImagePages();
  EXPECT_FALSE(pages.Mapped(headers));
}

}  // namespace
}  // namespace orvo::cmd
