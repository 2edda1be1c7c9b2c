/*
 * Stores an ffmpeg inventory as one JSON file, reads it back, and identifies the program file it
 * belongs to. Reading is all or nothing: a wrong format number, a missing required part or a
 * malformed value gives no inventory. readKept does not compare the stored identity with the
 * present program, so that is left to its caller, with identify() supplying the other side. Reader
 * and writer share their key names, so a key changed in one must be changed in the other.
 */
#include "transcode/kept_inventory.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/json_read.h"
#include "toolrun/process.h"

namespace orvo::transcode {

namespace {

namespace json = boost::json;

// Bumped whenever the file's content changes meaning, so an older file is not taken.
constexpr int64_t keptFormat = 1;
// Far above a real inventory (tens of KB): a larger file is not one of ours.
constexpr int64_t keptFileLimit = 4 << 20;

using NameSet = std::set<std::string, std::less<>>;

json::array namesJSON(const NameSet& names) { return json::array(names.begin(), names.end()); }

// Reports no problem itself; readKept checks once, after all the reads, that the keys were there
// and well formed.
void readNames(base::JSONFields& f, std::string_view key, NameSet& out) {
  std::vector<std::string> names;
  f.Texts(key, names);
  out = NameSet(names.begin(), names.end());
}

}  // namespace

std::optional<FileIdentity> identify(const std::string& program) {
  std::string path = program;
  // Only a bare name is searched for; a name with a slash is already a path, relative or absolute.
  if (path.find('/') == std::string::npos) {
    auto found = toolrun::LookPath(path);
    if (!found) return std::nullopt;
    path = *found;
  }
  // With a null buffer realpath allocates the result with malloc, so it must be released with
  // free. The resolved path is the one examined, so the path and the numbers describe the same
  // file, and a link pointed elsewhere gives another identity.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  struct stat st {};
  if (!resolved || ::stat(resolved.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The seconds are widened before the multiplication: 1700000000 s and 5 ns become
  // 1700000000000000005, which fits in 64 bits but not in 32.
  return FileIdentity{.path = resolved.get(),
                      .size = int64_t(st.st_size),
                      .mtimeNs = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                      .inode = uint64_t(st.st_ino),
                      .device = uint64_t(st.st_dev)};
}

std::optional<KeptInventory> readKept(const std::string& file) {
  auto text = base::ReadFileCapped(file, keptFileLimit);
  if (!text) return std::nullopt;
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  base::JSONFields f(*doc);
  // The format starts at 0, which is not keptFormat, so a file without that key is refused. Inode
  // and device pass through signed variables, the form in which they were written.
  int64_t format = 0, inode = 0, device = 0;
  KeptInventory k;
  f.Integer("format", format);
  f.Object("binary", [&](base::JSONFields& b) {
    b.Text("path", k.binary.path);
    b.Integer("size", k.binary.size);
    b.Integer("mtimeNs", k.binary.mtimeNs);
    b.Integer("inode", inode);
    b.Integer("device", device);
    // A missing number would otherwise stay 0 and look like a real part of the identity.
    if (!b.Has("path") || !b.Has("size") || !b.Has("mtimeNs") || !b.Has("inode") || !b.Has("device"))
      b.Fail("binary", "incomplete");
  });
  f.Text("versionOutput", k.versionOutput);
  f.Text("version", k.version);
  readNames(f, "hwaccels", k.inv.hwaccels);
  readNames(f, "encoders", k.inv.encoders);
  readNames(f, "filters", k.inv.filters);
  readNames(f, "bsfs", k.inv.bsfs);
  readNames(f, "bsfOpts", k.inv.bsfOpts);
  // A partial file is no inventory: every part must be there.
  for (std::string_view key : {"binary", "versionOutput", "hwaccels", "encoders", "filters", "bsfs", "bsfOpts"})
    if (!f.Has(key)) f.Fail(key, "missing");
  if (!f.Outcome() || format != keptFormat) return std::nullopt;
  // Undoes the signed cast of writeKept bit for bit: an inode of 2^64-1 is stored as -1 and comes
  // back as 2^64-1.
  k.binary.inode = uint64_t(inode);
  k.binary.device = uint64_t(device);
  return k;
}

base::Result<void> writeKept(const std::string& file, const KeptInventory& k) {
  json::object binary{{"path", k.binary.path},
                      {"size", k.binary.size},
                      {"mtimeNs", k.binary.mtimeNs},
                      // Stored in the signed form JSON integers are read back in.
                      {"inode", int64_t(k.binary.inode)},
                      {"device", int64_t(k.binary.device)}};
  json::object doc{{"format", keptFormat},
                   {"binary", std::move(binary)},
                   {"versionOutput", k.versionOutput},
                   {"version", k.version},
                   {"hwaccels", namesJSON(k.inv.hwaccels)},
                   {"encoders", namesJSON(k.inv.encoders)},
                   {"filters", namesJSON(k.inv.filters)},
                   {"bsfs", namesJSON(k.inv.bsfs)},
                   {"bsfOpts", namesJSON(k.inv.bsfOpts)}};
  // The folder must exist before the file can be written. Both modes give access to the owner
  // alone.
  if (auto r = base::MkdirAll(std::filesystem::path(file).parent_path().string(), 0700); !r) return r;
  return base::WriteFileAtomic(file, base::WriteJSON(doc), 0600);
}

}  // namespace orvo::transcode
