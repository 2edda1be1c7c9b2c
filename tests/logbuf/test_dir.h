// A fresh folder per test and process, removed by the caller's TearDown.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace orvo::logbuf {

inline std::filesystem::path FreshTestDir(const std::string& kind) {
  auto dir =
      std::filesystem::path(testing::TempDir()) /
      (kind + "-" + testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace orvo::logbuf
