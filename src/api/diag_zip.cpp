// The zip writer of the diagnostics downloads, over libzip.
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "api/diagnostics.h"

namespace orvo::api {

namespace {

base::Error zipError(zip_t* z, std::string_view what) {
  return base::Error(std::string(what) + ": " + zip_strerror(z));
}

// Adds one entry and sets Deflate; its index, or the error.
base::Result<zip_int64_t> addEntry(zip_t* z, const ZipItem& item) {
  // Neither kind of source is read yet: libzip keeps a pointer to the buffer and reads files at
  // zip_close. The item's data and its file must therefore stay unchanged until the archive is
  // closed.
  zip_source_t* src = item.path.empty() ? zip_source_buffer(z, item.data.data(), item.data.size(), 0)
                                        : zip_source_file(z, item.path.c_str(), 0, -1);
  if (!src) return base::Fail(zipError(z, item.name));
  zip_int64_t idx = zip_file_add(z, item.name.c_str(), src, ZIP_FL_ENC_UTF_8);
  // The archive owns the source only once the add succeeds; after a failure it has to be freed
  // here.
  if (idx < 0) {
    zip_source_free(src);
    return base::Fail(zipError(z, item.name));
  }
  if (zip_set_file_compression(z, zip_uint64_t(idx), ZIP_CM_DEFLATE, 0) != 0) return base::Fail(zipError(z, item.name));
  return idx;
}

}  // namespace

base::Result<void> writeZip(const std::string& archivePath, const std::vector<ZipItem>& entries) {
  int err = 0;
  // ZIP_EXCL makes an existing file an error, so an archive is never added to or replaced.
  zip_t* z = zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    base::Error e("open " + archivePath + ": " + zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return base::Fail(e);
  }
  for (const auto& item : entries) {
    auto idx = addEntry(z, item);
    if (idx && !item.path.empty()) {
      struct stat st {};
      if (::stat(item.path.c_str(), &st) != 0) {
        idx = base::Fail(item.name + ": " + std::string(std::strerror(errno)));
      } else {
        zip_file_set_mtime(z, zip_uint64_t(*idx), st.st_mtime, 0);
        // Unix permissions and file type sit in the upper 16 bits: mode 0100644, which is 0x81A4,
        // is stored as 0x81A40000.
        zip_file_set_external_attributes(z, zip_uint64_t(*idx), 0, ZIP_OPSYS_UNIX, zip_uint32_t(st.st_mode) << 16);
      }
    } else if (idx) {
      zip_file_set_mtime(z, zip_uint64_t(*idx), std::time(nullptr), 0);
    }
    if (!idx) {
      zip_discard(z);
      return base::Fail(idx.error());
    }
  }
  // The reading, compressing and writing happen here, so an unreadable file or a full disk may
  // only show now. A failed close leaves the handle open, hence the discard after its error text
  // is taken.
  if (zip_close(z) != 0) {
    auto e = zipError(z, "finish archive");
    zip_discard(z);
    return base::Fail(e);
  }
  return {};
}

}  // namespace orvo::api
