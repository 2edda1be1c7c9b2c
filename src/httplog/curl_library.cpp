#include "httplog/curl_library.h"

#include <dlfcn.h>

#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace orvo::httplog {

namespace {

// The ABI name libcurl has kept since 7.16; the build links against the same library's headers.
constexpr const char* CurlSoname = "libcurl.so.4";

// Runs f on a thread of its own that ends with it (here, when no thread can be started). Loading
// and unloading libcurl run the constructors and destructors of the objects under it, and some of
// those (the second TLS stack, the PKCS#11 kit, the Kerberos error tables) keep thread-local
// storage: on a thread that ends at once, their thread-local blocks end with it, so no thread that
// lives on holds blocks of code unloaded later, and every object libcurl brought in can leave
// memory with it.
template <class F>
void onOwnThread(F&& f) {
  std::thread t;
  try {
    t = std::thread(std::ref(f));
  } catch (const std::system_error&) {
    f();
    return;
  }
  t.join();
}

// Loads the library and sets up its global state.
base::Result<void> load(CurlLibrary& curl) {
  curl.handle = ::dlopen(CurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (!curl.handle) return base::Fail(std::string("httplog: load libcurl: ") + ::dlerror());
#define ORVO_CURL_BIND(name)                                                              \
  curl.name = reinterpret_cast<decltype(curl.name)>(::dlsym(curl.handle, "curl_" #name)); \
  if (!curl.name) return base::Fail(std::string("httplog: ") + CurlSoname + " lacks curl_" #name);
  ORVO_CURL_FUNCTIONS(ORVO_CURL_BIND)
#undef ORVO_CURL_BIND
  // Counted by libcurl itself (and safe between threads since 7.84): a library loaded again
  // while the last copy is being released sets up its own share.
  if (CURLcode rc = curl.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return base::Fail("httplog: libcurl set-up failed (code " + std::to_string(int(rc)) + ")");
  curl.initialised = true;
  return {};
}

}  // namespace

CurlLibrary::~CurlLibrary() {
  onOwnThread([this] {
    if (initialised) global_cleanup();
    if (handle) ::dlclose(handle);
  });
}

base::Result<std::shared_ptr<const CurlLibrary>> LoadCurl() {
  static std::mutex mu;
  static std::weak_ptr<const CurlLibrary> current;
  std::lock_guard lock(mu);
  if (auto held = current.lock()) return held;
  auto curl = std::make_shared<CurlLibrary>();
  base::Result<void> loaded;
  onOwnThread([&] { loaded = load(*curl); });
  if (!loaded) return base::Fail(loaded.error());
  current = curl;
  return std::shared_ptr<const CurlLibrary>(std::move(curl));
}

}  // namespace orvo::httplog
