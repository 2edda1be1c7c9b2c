#include "main/image_pages.h"

#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace orvo::cmd {

namespace {

// /proc/self/pagemap: one 64-bit entry per page; a present page that is not backed by a file is a
// private copy made by a write, which unmapping would lose.
constexpr std::uint64_t PagePresent = std::uint64_t(1) << 63;
constexpr std::uint64_t PageFileOrShared = std::uint64_t(1) << 61;

struct Walk {
  int pagemap = -1;
  std::uintptr_t vdso = 0;
  std::uintptr_t pageSize = 0;
  std::size_t released = 0;
};

bool privateCopy(std::uint64_t entry) { return (entry & PagePresent) && !(entry & PageFileOrShared); }

// Unmaps the pages of [start, end) in runs that hold no private copy.
void releaseRange(Walk& w, std::uintptr_t start, std::uintptr_t end) {
  std::size_t pages = (end - start) / w.pageSize;
  std::vector<std::uint64_t> entries(pages);
  off_t at = off_t(start / w.pageSize * sizeof(std::uint64_t));
  auto want = ssize_t(pages * sizeof(std::uint64_t));
  if (::pread(w.pagemap, entries.data(), std::size_t(want), at) != want) return;
  std::size_t run = 0;
  for (std::size_t i = 0; i <= pages; ++i) {
    if (i < pages && !privateCopy(entries[i])) continue;
    if (i > run) {
      auto from = start + run * w.pageSize;
      std::size_t len = (i - run) * w.pageSize;
      if (::madvise(reinterpret_cast<void*>(from), len, MADV_DONTNEED) == 0) w.released += len;
    }
    run = i + 1;
  }
}

// Called by the loader with its list of objects locked, so no object is unloaded and its range
// reused while its pages are released.
int releaseObject(dl_phdr_info* info, std::size_t, void* data) {
  auto& w = *static_cast<Walk*>(data);
  // The kernel's own shared object, whose program headers follow its ELF header, is no file.
  if (w.vdso && reinterpret_cast<std::uintptr_t>(info->dlpi_phdr) - w.vdso < w.pageSize) return 0;
  // The ranges are read first: the program headers lie in the object's first read-only pages, and
  // a read of them after those were released would map them back with their neighbours.
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    if (ph.p_flags & PF_W) continue;
    std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    // Whole pages inside the part the file backs.
    std::uintptr_t start = (begin + w.pageSize - 1) & ~(w.pageSize - 1);
    std::uintptr_t end = (begin + ph.p_filesz) & ~(w.pageSize - 1);
    if (end > start) ranges.emplace_back(start, end);
  }
  for (auto [start, end] : ranges) releaseRange(w, start, end);
  return 0;
}

}  // namespace

std::size_t releaseReadOnlyImagePages() {
  Walk w;
  w.pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (w.pagemap < 0) return 0;
  w.vdso = ::getauxval(AT_SYSINFO_EHDR);
  w.pageSize = std::uintptr_t(::sysconf(_SC_PAGESIZE));
  ::dl_iterate_phdr(releaseObject, &w);
  ::close(w.pagemap);
  return w.released;
}

}  // namespace orvo::cmd
