// What the HTTP path adds to the catalogue reads: GET browse (a page of 50), search and home
// hubs over loopback against the real server, each request beside the bare store reads behind
// it on the seeded catalogue of about 100,000 items ($ORVO_BENCH_ITEMS when set). The two alternate call by call, so
// both see the same machine load. Then deep pages after a user's write and the random order
// without a seed, each alternated with its reference request. bench/api_catalogue.sh seeds,
// starts the server and runs this. Usage:
// bench_api_catalogue DATADIR              seeds DATADIR (when needed) and exits
//        bench_api_catalogue DATADIR PORT TOKEN [COUNT]
// prints per route the p50 and p99 of both sides, their ratios, what HTTP adds at p50, the p50
// of what each request took over the bare reads beside it (steadier on a busy machine), and the
// median and best (lowest) of the per-round ratios of request to bare reads.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "store/browse_filter.h"
#include "store/item_rows.h"
#include "store/library.h"
#include "store_seed.h"

namespace orvo::benchseed {
namespace {

// 47,000 films and 500 shows of 5 seasons of 20 episodes: 100,000 items, or about
// $ORVO_BENCH_ITEMS in the same proportion when it is set.
SeedOptions catalogueShape() {
  SeedOptions o;
  o.films = 47000;
  o.shows = 500;
  return ScaledFromEnv(o);
}

// The seeded views date from December 2025, so continue watching looks back two years (the
// longest its preference allows; the script sets the server's to match) and would come back
// empty, unmeasured, once they are older.
constexpr int64_t ContinueWatchingWeeks = 104;
constexpr int64_t ContinueWatchingLimit = 20;
constexpr int64_t HubLimit = 20;
constexpr int64_t WeekMs = 7LL * 24 * 60 * 60 * 1000;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// GET requests over one kept-alive connection to 127.0.0.1:port.
class LoopbackClient {
 public:
  LoopbackClient(int port, std::string token) : token_(std::move(token)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LoopbackClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // The status of one whole reply (its body read by its Content-Length), or 0 on failure.
  int get(const std::string& path) { return request("GET", path); }
  // The same for a POST without a body.
  int post(const std::string& path) { return request("POST", path); }

 private:
  int request(const char* method, const std::string& path) {
    if (fd_ < 0) return 0;
    std::string req = std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                      token_ + "\r\n" + (std::string_view(method) == "POST" ? "Content-Length: 0\r\n" : "") + "\r\n";
    for (std::size_t sent = 0; sent < req.size();) {
      auto n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return 0;
      sent += std::size_t(n);
    }
    std::size_t headEnd;
    while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return 0;
    std::string head = buf_.substr(0, headEnd);
    for (auto& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (head.size() < 12) return 0;
    const int status = std::atoi(head.c_str() + 9);  // "http/1.1 200"
    auto at = head.find("\r\ncontent-length:");
    if (at == std::string::npos && status != 204) return 0;
    std::size_t length = at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 17, nullptr, 10);
    while (buf_.size() < headEnd + 4 + length)
      if (!fill()) return 0;
    buf_.erase(0, headEnd + 4 + length);
    return status;
  }

  bool fill() {
    char chunk[65536];
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, std::size_t(n));
    return true;
  }

  int fd_ = -1;
  std::string token_;
  std::string buf_;
};

struct Timings {
  std::vector<double> bare, http;  // microseconds
};

double percentile(std::vector<double> us, int p) {
  std::sort(us.begin(), us.end());
  return us[std::min(us.size() - 1, us.size() * std::size_t(p) / 100)];
}

// count rounds of one bare call and one request, in alternating order, after a few unmeasured;
// before, when given, runs untimed ahead of each request.
bool timeRoute(int count, const std::function<bool()>& bare, const std::function<bool()>& request, Timings& out,
               const std::function<bool()>& before = {}) {
  auto timed = [](const std::function<bool()>& call, std::vector<double>* into) {
    auto t = std::chrono::steady_clock::now();
    if (!call()) return false;
    if (into) into->push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
    return true;
  };
  auto timedRequest = [&](std::vector<double>* into) { return (!before || before()) && timed(request, into); };
  for (int i = -10; i < count; ++i) {
    bool measured = i >= 0;
    bool ok = i % 2 == 0 ? timed(bare, measured ? &out.bare : nullptr) && timedRequest(measured ? &out.http : nullptr)
                         : timedRequest(measured ? &out.http : nullptr) && timed(bare, measured ? &out.bare : nullptr);
    if (!ok) return false;
  }
  return true;
}

}  // namespace
}  // namespace orvo::benchseed

int main(int argc, char** argv) {
  using namespace orvo;
  using namespace orvo::benchseed;
  if (argc != 2 && argc < 4) {
    std::fprintf(stderr, "usage: %s DATADIR [PORT TOKEN [COUNT]]\n", argv[0]);
    return 2;
  }
  auto dbs = OpenSeededCatalogue(catalogueShape(), argv[1]);
  if (!dbs) {
    std::fprintf(stderr, "seed: %s\n", dbs.error().Message().c_str());
    return 1;
  }
  if (argc == 2) return 0;
  int count = argc > 4 ? std::atoi(argv[4]) : 500;
  LoopbackClient client(std::atoi(argv[2]), argv[3]);
  store::Store st(dbs->catalogue, dbs->stats);
  base::Context ctx;
  auto ok = [&](const std::string& path) {
    int status = client.get(path);
    if (status != 200) std::fprintf(stderr, "GET %s answered %d\n", path.c_str(), status);
    return status == 200;
  };

  // As GET /v1/libraries/1/items: the library, the count and one page of 50 by title.
  store::ItemFilter filter;
  filter.LibraryType = "movie";
  auto browse = [&] {
    auto lib = st.LibraryByID(ctx, filmLibraryID);
    if (!lib || !*lib) return false;
    auto n = st.CountLibraryItems(ctx, filmLibraryID, std::nullopt, seedPrincipal, &filter);
    auto page =
        st.ListLibraryItems(ctx, seedPrincipal, filmLibraryID, std::nullopt, &filter, {"title", false, 0}, 0, 50);
    return n && page && page->size() == 50;
  };
  // As GET /v1/search?q=harb: the libraries (visibility), then the search.
  auto search = [&] {
    auto libs = st.Libraries(ctx);
    auto found = st.SearchItems(ctx, seedPrincipal, "harb", std::nullopt, 30);
    return libs && found;
  };
  // As GET /v1/hubs/home: the libraries, continue watching, one recently-added hub per library.
  auto hubs = [&] {
    auto libs = st.Libraries(ctx);
    if (!libs) return false;
    std::vector<int64_t> ids;
    for (const auto& l : *libs) ids.push_back(l.ID);
    auto cards =
        st.ContinueWatching(ctx, seedPrincipal, ids, nowMs() - ContinueWatchingWeeks * WeekMs, ContinueWatchingLimit);
    if (!cards) return false;
    if (cards->size() != std::size_t(ContinueWatchingLimit)) {
      std::fprintf(stderr, "continue watching has %zu cards, not %lld: the seeded views are too old\n", cards->size(),
                   static_cast<long long>(ContinueWatchingLimit));
      return false;
    }
    for (int64_t id : ids)
      if (!st.HubItems(ctx, seedPrincipal, "recently-added", std::vector<int64_t>{id}, HubLimit)) return false;
    return true;
  };

  struct Route {
    const char* name;
    std::string path;
    std::function<bool()> bare;
  };
  std::printf("%-8s %12s %12s %8s %12s %12s %8s %14s %14s %16s\n", "route", "store p50", "HTTP p50", "ratio",
              "store p99", "HTTP p99", "ratio", "added at p50", "pairwise p50", "pair ratio med/best");
  int failed = 0;
  for (const Route& route : {Route{"browse", "/v1/libraries/1/items", browse},
                             Route{"search", "/v1/search?q=harb", search}, Route{"hubs", "/v1/hubs/home", hubs}}) {
    Timings t;
    if (!timeRoute(
            count, route.bare, [&] { return ok(route.path); }, t)) {
      std::fprintf(stderr, "%s: failed\n", route.name);
      ++failed;
      continue;
    }
    double s50 = percentile(t.bare, 50), h50 = percentile(t.http, 50);
    double s99 = percentile(t.bare, 99), h99 = percentile(t.http, 99);
    std::vector<double> added, ratios;
    for (std::size_t i = 0; i < t.bare.size(); ++i) {
      added.push_back(t.http[i] - t.bare[i]);
      ratios.push_back(t.http[i] / t.bare[i]);
    }
    std::printf("%-8s %10.2fms %10.2fms %7.2fx %10.2fms %10.2fms %7.2fx %12.2fms %12.2fms %8.2fx/%.2fx\n", route.name,
                s50 / 1000, h50 / 1000, h50 / s50, s99 / 1000, h99 / 1000, h99 / s99, (h50 - s50) / 1000,
                percentile(added, 50) / 1000, percentile(ratios, 50), *std::min_element(ratios.begin(), ratios.end()));
  }

  // What a person waits for, each request alternated with its reference through the same
  // server: a deep page right after the user's scrobble of another film, against the same page
  // with no write between; the random order without a seed (a new shuffle each request), against
  // the first page by title.
  struct Pair {
    const char* name;
    std::string path, reference, before;  // before: a POST sent untimed ahead of each request
  };
  const std::string deep = "/v1/libraries/1/items?offset=10000&sort=";
  const Pair pairs[] = {
      {"deep page by title after a scrobble", deep + "title", deep + "title", "/v1/items/5/scrobble"},
      {"deep page by play count after a scrobble", deep + "playCount", deep + "playCount", "/v1/items/5/scrobble"},
      {"deep page by added after a scrobble", deep + "added", deep + "added", "/v1/items/5/scrobble"},
      {"random order without a seed", "/v1/libraries/1/items?sort=random", "/v1/libraries/1/items", ""},
  };
  std::printf("\n%-42s %12s %12s %8s %12s %12s %8s %16s\n", "request against its reference", "request p50", "ref p50",
              "ratio", "request p99", "ref p99", "ratio", "pair ratio med");
  for (const Pair& pair : pairs) {
    Timings t;
    std::function<bool()> before;
    if (!pair.before.empty())
      before = [&] {
        int status = client.post(pair.before);
        if (status != 204) std::fprintf(stderr, "POST %s answered %d\n", pair.before.c_str(), status);
        return status == 204;
      };
    if (!timeRoute(
            count, [&] { return ok(pair.reference); }, [&] { return ok(pair.path); }, t, before)) {
      std::fprintf(stderr, "%s: failed\n", pair.name);
      ++failed;
      continue;
    }
    std::vector<double> ratios;
    for (std::size_t i = 0; i < t.bare.size(); ++i) ratios.push_back(t.http[i] / t.bare[i]);
    const double r50 = percentile(t.bare, 50), q50 = percentile(t.http, 50);
    const double r99 = percentile(t.bare, 99), q99 = percentile(t.http, 99);
    std::printf("%-42s %10.2fms %10.2fms %7.2fx %10.2fms %10.2fms %7.2fx %15.2fx\n", pair.name, q50 / 1000, r50 / 1000,
                q50 / r50, q99 / 1000, r99 / 1000, q99 / r99, percentile(ratios, 50));
  }
  dbs->catalogue->Close();
  dbs->stats->Close();
  return failed ? 1 : 0;
}
