#include "main/image_pages.h"

#include <fcntl.h>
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

// Whether the page holding p is mapped into this process right now.
bool mapped(const void* p) {
  int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  std::uint64_t entry = 0;
  auto at = off_t(reinterpret_cast<std::uintptr_t>(p) / kPage * sizeof entry);
  EXPECT_EQ(::pread(fd, &entry, sizeof entry, at), ssize_t(sizeof entry));
  ::close(fd);
  return entry >> 63;
}

// A read the compiler cannot answer from the constant's initialiser.
unsigned char readByte(const unsigned char* p) { return *static_cast<const volatile unsigned char*>(p); }

TEST(ImagePages, ReadOnlyPagesLeaveAndComeBackUnchanged) {
  std::vector<std::uint32_t> expected(kTable.size());
  for (std::uint32_t i = 0; i < expected.size(); ++i) expected[i] = tableValue(i);
  const std::uint32_t* middle = &kTable[kTable.size() / 2];
  ASSERT_EQ(std::memcmp(kTable.data(), expected.data(), sizeof kTable), 0);
  ASSERT_TRUE(mapped(middle));

  EXPECT_GE(releaseReadOnlyImagePages(), sizeof kTable);
  EXPECT_FALSE(mapped(middle));

  EXPECT_EQ(std::memcmp(kTable.data(), expected.data(), sizeof kTable), 0);
  EXPECT_TRUE(mapped(middle));
}

TEST(ImagePages, APageAWriteMadePrivateStays) {
  auto* page = const_cast<unsigned char*>(kPatchable.data());
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(page) % kPage, 0u);
  ASSERT_EQ(::mprotect(page, kPage, PROT_READ | PROT_WRITE), 0);
  *static_cast<volatile unsigned char*>(page) = 0xcc;
  ASSERT_EQ(::mprotect(page, kPage, PROT_READ), 0);
  const unsigned char* untouched = page + kPage;
  ASSERT_EQ(readByte(untouched), 0);

  releaseReadOnlyImagePages();

  EXPECT_EQ(readByte(page), 0xcc);
  EXPECT_EQ(readByte(page + 1), 2);
  EXPECT_FALSE(mapped(untouched));
}

}  // namespace
}  // namespace orvo::cmd
