#include "httplog/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace orvo::httplog {

namespace {

// The ABI name libcurl has kept since 7.16; the build links against the same library's headers.
constexpr const char* CurlSoname = "libcurl.so.4";

base::Result<const CurlLibrary*> Load() {
  void* lib = ::dlopen(CurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return base::Fail(std::string("httplog: load libcurl: ") + ::dlerror());
  static CurlLibrary curl;
#define ORVO_CURL_BIND(name)                                                                          \
  curl.name = reinterpret_cast<decltype(curl.name)>(::dlsym(lib, "curl_" #name));                     \
  if (!curl.name) return base::Fail(std::string("httplog: ") + CurlSoname + " lacks curl_" #name);
  ORVO_CURL_FUNCTIONS(ORVO_CURL_BIND)
#undef ORVO_CURL_BIND
  if (CURLcode rc = curl.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return base::Fail("httplog: libcurl set-up failed (code " + std::to_string(int(rc)) + ")");
  return &curl;
}

}  // namespace

base::Result<const CurlLibrary*> LoadCurl() {
  static const base::Result<const CurlLibrary*> loaded = Load();
  return loaded;
}

}  // namespace orvo::httplog
