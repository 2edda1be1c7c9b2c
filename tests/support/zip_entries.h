// The entries of a zip archive held in memory, for tests of the diagnostics downloads (the test
// links libzip).
#pragma once

#include <zip.h>

#include <string>
#include <vector>

namespace orvo::testing {

struct ZipEntry {
  std::string name, data;
};

// The entries in archive order; empty when the bytes are no zip archive.
inline std::vector<ZipEntry> Unzip(const std::string& bytes) {
  std::vector<ZipEntry> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!z) {
    if (src) zip_source_free(src);
    zip_error_fini(&err);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, zip_uint64_t(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, zip_uint64_t(i), 0);
    if (f) {
      zip_fread(f, data.data(), data.size());
      zip_fclose(f);
    }
    out.push_back({st.name, data});
  }
  zip_discard(z);
  zip_error_fini(&err);
  return out;
}

// The entries' names in archive order.
inline std::vector<std::string> ZipNames(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

}  // namespace orvo::testing
