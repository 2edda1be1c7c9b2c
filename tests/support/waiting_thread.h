// Seeing from outside that a thread waits on an object: the kernel shows each thread's current
// system call, and a thread asleep on an object's mutex or condition variable sleeps in a futex
// wait on a word inside that object.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace orvo::testing {

// Whether thread tid of this process sleeps in a futex wait on a word inside [obj, obj + size).
inline bool ThreadWaitsInside(pid_t tid, const void* obj, std::size_t size) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  std::string word;
  if (!(in >> nr >> word) || nr != SYS_futex) return false;
  auto at = std::uintptr_t(std::stoull(word, nullptr, 16));
  auto from = reinterpret_cast<std::uintptr_t>(obj);
  return at >= from && at < from + size;
}

// Whether some thread of this process sleeps in a futex wait inside the object.
template <class T>
bool SomeThreadWaitsInside(const T& obj) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec))
    if (ThreadWaitsInside(pid_t(std::stol(task.path().filename().string())), &obj, sizeof obj)) return true;
  return false;
}

}  // namespace orvo::testing
