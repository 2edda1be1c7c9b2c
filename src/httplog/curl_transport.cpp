#include "httplog/curl_transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <charconv>

#include "base/on_done.h"
#include "httplog/curl_library.h"

namespace orvo::httplog {

// A DNS and TLS-session cache shared by all handles; libcurl asks for its locks.
struct CurlTransport::Shared {
  const CurlLibrary& curl;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  explicit Shared(const CurlLibrary& c) : curl(c), share(c.share_init()) {
    curl.share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl.share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl.share_setopt(share, CURLSHOPT_USERDATA, this);
    curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() { curl.share_cleanup(share); }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[std::size_t(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[std::size_t(data)].unlock();
  }
};

// An easy handle in a multi handle of its own: the multi keeps the open connections between
// calls and lets a call wait interruptibly.
struct CurlTransport::Handle {
  const CurlLibrary& curl;
  CURL* easy;
  CURLM* multi;
  explicit Handle(const CurlLibrary& c) : curl(c), easy(c.easy_init()), multi(c.multi_init()) {}
  ~Handle() {
    curl.multi_cleanup(multi);
    curl.easy_cleanup(easy);
  }
};

// What the transport holds while in use; the members end in reverse order: the idle handles,
// then the share they use, then (when no one else holds it) the library.
struct CurlTransport::Loaded {
  std::shared_ptr<const CurlLibrary> curl;
  Shared shared;
  std::vector<std::unique_ptr<Handle>> idle;  // guarded by the transport's mu_
  explicit Loaded(std::shared_ptr<const CurlLibrary> c) : curl(std::move(c)), shared(*curl) {}
};

namespace {

struct Exchange {
  Response resp;
  std::size_t cap = 0;
  bool tooLarge = false;
  bool cut = false;  // a longer body is cut at cap, not a failure
};

std::string_view TrimCRLF(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line = TrimCRLF(std::string_view(data, size * n));
  Response& r = ex->resp;
  if (line.starts_with("HTTP/")) {
    // A new head (after a 1xx or a proxy's): start over.
    r.headers.clear();
    r.contentLength = -1;
    std::string_view proto = line.substr(0, line.find(' '));
    r.proto = proto == "HTTP/2" ? "HTTP/2.0" : proto == "HTTP/3" ? "HTTP/3.0" : std::string(proto);
    r.status = 0;
    if (auto sp = line.find(' '); sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), r.status);
    }
  } else if (line.empty()) {
    if (r.status >= 200) r.headAt = std::chrono::steady_clock::now();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (EqualFold(name, "content-length")) {
      int64_t len = -1;
      if (std::from_chars(value.data(), value.data() + value.size(), len).ec == std::errc()) r.contentLength = len;
    }
    r.headers.emplace_back(std::move(name), std::string(value));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (ex->resp.body.size() + len > ex->cap) {
    ex->tooLarge = true;
    if (ex->cut) ex->resp.body.append(data, ex->cap - ex->resp.body.size());
    return 0;  // aborts the transfer with a write error
  }
  ex->resp.body.append(data, len);
  return len;
}

}  // namespace

CurlTransport::CurlTransport(CurlOptions opts) : opts_(opts) {}

CurlTransport::~CurlTransport() {
  releaser_ = {};  // stopped before what it would release
}

base::Result<std::shared_ptr<CurlTransport::Loaded>> CurlTransport::enter() {
  std::lock_guard lock(mu_);
  if (!loaded_) {
    auto curl = LoadCurl();
    if (!curl) return base::Fail(curl.error());
    loaded_ = std::make_shared<Loaded>(std::move(*curl));
    if (!releaser_.joinable()) releaser_ = std::jthread([this](std::stop_token st) { releaseWhenIdle(st); });
  }
  ++running_;
  return loaded_;
}

std::unique_ptr<CurlTransport::Handle> CurlTransport::acquire(Loaded& loaded) {
  {
    std::lock_guard lock(mu_);
    if (!loaded.idle.empty()) {
      auto h = std::move(loaded.idle.back());
      loaded.idle.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>(*loaded.curl);
}

void CurlTransport::leave(Loaded& loaded, std::unique_ptr<Handle> h) {
  {
    std::lock_guard lock(mu_);
    --running_;
    lastEnd_ = std::chrono::steady_clock::now();
    if (h && loaded.idle.size() < opts_.maxIdle) loaded.idle.push_back(std::move(h));
  }
  changed_.notify_all();
}

void CurlTransport::releaseWhenIdle(std::stop_token st) {
  std::unique_lock lock(mu_);
  // A stopped wait answers with its predicate, so the stop is checked on its own.
  while (changed_.wait(lock, st, [&] { return loaded_ && running_ == 0; }) && !st.stop_requested()) {
    if (auto due = lastEnd_ + opts_.releaseAfter; std::chrono::steady_clock::now() < due) {
      changed_.wait_until(lock, st, due, [] { return false; });
      continue;  // an exchange may have run meanwhile
    }
    auto idle = std::move(loaded_);
    lock.unlock();
    idle.reset();  // closes the connections and may unload the library: outside the lock
    lock.lock();
  }
}

base::Result<Response> CurlTransport::RoundTrip(const base::Context& ctx, const Request& req) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  auto entered = enter();
  if (!entered) return base::Fail(entered.error());
  Loaded& loaded = **entered;
  const CurlLibrary& curl = *loaded.curl;
  auto h = acquire(loaded);
  if (!h->easy || !h->multi) {
    leave(loaded, nullptr);
    return base::Fail("httplog: libcurl handle unavailable");
  }
  CURL* easy = h->easy;
  curl.easy_reset(easy);

  Exchange ex;
  ex.cap = req.maxBody ? req.maxBody : opts_.defaultMaxBody;
  ex.cut = req.cutBody;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl.easy_setopt(easy, CURLOPT_SHARE, loaded.shared.share);
  curl.easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(opts_.connectTimeout.count()));
  curl.easy_setopt(easy, CURLOPT_MAXAGE_CONN, long(opts_.idleLife.count()));
  curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl.easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl.easy_setopt(easy, CURLOPT_WRITEDATA, &ex);

  if (req.method == "HEAD") {
    curl.easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && req.body.empty()) {
    curl.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    curl.easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* headers = nullptr;
  bool hasType = false;
  for (const auto& [name, value] : req.headers) {
    if (EqualFold(name, "content-type")) hasType = true;
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl.slist_append(headers, line.c_str());
  }
  headers = curl.slist_append(headers, "Expect:");                      // no 100-continue round trip
  if (!hasType) headers = curl.slist_append(headers, "Content-Type:");  // no form type by default
  curl.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  CURLcode result = CURLE_OK;
  bool cancelled = false;
  curl.multi_add_handle(h->multi, easy);
  {
    CURLM* multi = h->multi;
    base::OnDone wake(ctx, [wakeup = curl.multi_wakeup, multi] { wakeup(multi); });
    for (;;) {
      int running = 0;
      if (curl.multi_perform(h->multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      if (CURLMsg* msg = curl.multi_info_read(h->multi, &queued); msg && msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        break;
      }
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
      // The context alone bounds the call: its end, by cancellation or deadline, wakes the poll.
      curl.multi_poll(h->multi, nullptr, 0, 1000, nullptr);
    }
  }
  curl.multi_remove_handle(h->multi, easy);
  curl.slist_free_all(headers);
  ex.resp.url = req.url;

  std::optional<base::Error> failure;
  if (cancelled) {
    failure = ctx.Err();
  } else if (ex.tooLarge) {
    // A cut body is the answer (the aborted transfer's write error is expected).
    if (!ex.cut)
      failure = base::Error(fmt::format("httplog: response body exceeds {} bytes", ex.cap), &ErrBodyTooLarge);
  } else if (result != CURLE_OK) {
    failure =
        base::Error(errbuf[0] ? std::string(errbuf) : std::string(curl.easy_strerror(result)), nullptr, int(result));
  }
  // A transfer cut off mid-way leaves its connection unusable: its handle is dropped.
  leave(loaded, cancelled ? nullptr : std::move(h));
  if (!failure) return std::move(ex.resp);
  if (!ex.resp.headAt) return base::Fail(*failure);
  ex.resp.bodyError = *failure;
  return std::move(ex.resp);
}

}  // namespace orvo::httplog
