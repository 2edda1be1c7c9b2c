// Whole files written and read as bytes, for tests that plant media, sidecars and secrets.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace orvo::testing {

// Writes bytes to path, creating its folders.
inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The whole file; empty when it cannot be read.
inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace orvo::testing
