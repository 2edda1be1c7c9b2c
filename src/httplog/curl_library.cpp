#include "httplog/curl_library.h"

#include <dlfcn.h>
#include <link.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvo::httplog {

namespace {

// The ABI name libcurl has kept since 7.16; the build links against the same library's headers.
constexpr const char* CurlSoname = "libcurl.so.4";

// The shared objects now mapped, by path, with whether each carries thread-local storage.
std::vector<std::pair<std::string, bool>> LoadedObjects() {
  std::vector<std::pair<std::string, bool>> out;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        bool tls = false;
        for (int i = 0; i < info->dlpi_phnum; ++i) tls = tls || info->dlpi_phdr[i].p_type == PT_TLS;
        static_cast<std::vector<std::pair<std::string, bool>>*>(data)->emplace_back(info->dlpi_name, tls);
        return 0;
      },
      &out);
  return out;
}

// Keeps the objects that libcurl brought in and that carry thread-local storage for the life of the
// process. A thread that ran their code keeps references to their thread-local blocks, and those
// must not outlive the code that owns them; the rest of libcurl's objects still unload.
void PinThreadLocalObjects(const std::set<std::string>& before) {
  for (const auto& [path, tls] : LoadedObjects())
    if (tls && !path.empty() && !before.contains(path)) ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

base::Result<std::shared_ptr<const CurlLibrary>> Load() {
  auto curl = std::make_shared<CurlLibrary>();
  std::set<std::string> before;
  for (auto& [path, tls] : LoadedObjects()) before.insert(std::move(path));
  curl->handle = ::dlopen(CurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (!curl->handle) return base::Fail(std::string("httplog: load libcurl: ") + ::dlerror());
  PinThreadLocalObjects(before);
#define ORVO_CURL_BIND(name)                                                                 \
  curl->name = reinterpret_cast<decltype(curl->name)>(::dlsym(curl->handle, "curl_" #name)); \
  if (!curl->name) return base::Fail(std::string("httplog: ") + CurlSoname + " lacks curl_" #name);
  ORVO_CURL_FUNCTIONS(ORVO_CURL_BIND)
#undef ORVO_CURL_BIND
  // Counted by libcurl itself (and safe between threads since 7.84): a library loaded again
  // while the last copy is being released sets up its own share.
  if (CURLcode rc = curl->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return base::Fail("httplog: libcurl set-up failed (code " + std::to_string(int(rc)) + ")");
  curl->initialised = true;
  return std::shared_ptr<const CurlLibrary>(std::move(curl));
}

}  // namespace

CurlLibrary::~CurlLibrary() {
  if (initialised) global_cleanup();
  if (handle) ::dlclose(handle);
}

base::Result<std::shared_ptr<const CurlLibrary>> LoadCurl() {
  static std::mutex mu;
  static std::weak_ptr<const CurlLibrary> current;
  std::lock_guard lock(mu);
  if (auto held = current.lock()) return held;
  auto loaded = Load();
  if (loaded) current = *loaded;
  return loaded;
}

}  // namespace orvo::httplog
