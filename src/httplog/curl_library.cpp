#include "httplog/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace orvo::httplog {

namespace {

// The ABI name libcurl has kept since 7.16; the build links against the same library's headers.
constexpr const char* CurlSoname = "libcurl.so.4";

base::Result<std::shared_ptr<const CurlLibrary>> Load() {
  auto curl = std::make_shared<CurlLibrary>();
  curl->handle = ::dlopen(CurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (!curl->handle) return base::Fail(std::string("httplog: load libcurl: ") + ::dlerror());
#define ORVO_CURL_BIND(name)                                                                          \
  curl->name = reinterpret_cast<decltype(curl->name)>(::dlsym(curl->handle, "curl_" #name));          \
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
