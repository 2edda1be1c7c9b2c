#include "db/db.h"

#include <fcntl.h>
// For sqlite3_preupdate_hook, which the system library is built with.
#define SQLITE_ENABLE_PREUPDATE_HOOK
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "base/files.h"

namespace orvo::db {

namespace {

// Statements cached per connection; further distinct texts are prepared and finalized per use.
constexpr std::size_t maxCachedStatements = 256;
// Virtual-machine steps between two looks at the context.
constexpr int progressSteps = 1000;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct CachedStmt {
  sqlite3_stmt* stmt = nullptr;
  bool inUse = false;
};

base::Error ErrorFrom(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  if ((code & 0xff) != (rc & 0xff)) code = rc;  // the handle's code belongs to a later call
  return base::Error(msg ? msg : sqlite3_errstr(rc), nullptr, code);
}

// Since when the calling thread has been doing the work of ctx: from its first lease under this
// context (a request's context lives as long as the request). One slot per thread, shared by
// every pool, so that the age means the same in each.
std::chrono::steady_clock::time_point workSince(const base::Context& ctx) {
  struct Work {
    std::stop_token token;
    std::chrono::steady_clock::time_point since;
  };
  thread_local Work current;
  std::stop_token token = ctx.Token();
  if (!(token == current.token) || !token.stop_possible())
    current = {std::move(token), std::chrono::steady_clock::now()};
  return current.since;
}

// Page caches take their pages one by one instead of in an initial block. Every temporary
// b-tree of a statement (an ORDER BY ... LIMIT in a correlated subquery opens one per outer row)
// has a page cache of its own; its block, allocated and freed with the b-tree, made the
// allocator hand the heap's top back to the system and fault it in again each time. Possible
// only before the library's first use; a refusal later changes nothing else.
void configureSqlite() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    // Nothing reads the library's memory statistics, and keeping them takes one process-wide
    // mutex at every allocation, on which concurrent reads queued.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
}

}  // namespace

struct Connection;
static int WaitWhileBusy(void* p, int count);

struct Connection {
  sqlite3* db = nullptr;
  std::unordered_map<std::string, CachedStmt, StringHash, std::equal_to<>> cache;
  // The context of the current lease; statements stop once it is done.
  std::optional<base::Context> ctx;
  int busyTimeoutMs = 0;
  int busySleptMs = 0;  // slept in the current lock wait
  // Set by the commit hook; the pool's write generation moves once the committing call has
  // returned, so a reader that sees the new generation also sees the commit.
  bool committed = false;
  std::atomic<uint64_t>* writeGeneration = nullptr;
  // The tables of the main file written since the last commit or rollback, whose generations
  // the commit moves.
  std::vector<std::string> written;
  TableGenerations* tableGenerations = nullptr;
  bool mapped = false;                              // reading through a memory map for the current lease
  std::thread::id holder;                           // the thread the current lease went to
  std::chrono::steady_clock::time_point idleSince;  // when it was last given back

  void noteCommit() {
    if (!committed) return;
    committed = false;
    if (!written.empty()) tableGenerations->Moved(written);
    written.clear();
    writeGeneration->fetch_add(1, std::memory_order_acq_rel);
  }

  void noteWrite(std::string_view dbName, std::string_view table) {
    if (dbName != "main") return;
    // A transaction writes a few tables, mostly row after row of the same one.
    if (!written.empty() && written.back() == table) return;
    if (std::find(written.begin(), written.end(), table) == written.end()) written.emplace_back(table);
  }

  ~Connection() {
    for (auto& [sql, c] : cache) sqlite3_finalize(c.stmt);
    sqlite3_close_v2(db);
  }

  // The error of a failed call: the context's error when it stopped the statement or ended a
  // lock wait (SQLite's code is kept).
  base::Error error(int rc) const {
    int primary = rc & 0xff;
    if ((primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY) && ctx && ctx->Done()) {
      base::Error e = ctx->Err();
      return base::Error(e.Message(), e.Kind(), rc);
    }
    return ErrorFrom(db, rc);
  }
};

// The busy timeout: a lock wait retries with short sleeps for up to busyTimeoutMs in all, and
// gives up early when the lease's context ends.
static int WaitWhileBusy(void* p, int count) {
  static constexpr int delays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  auto* c = static_cast<Connection*>(p);
  if (count == 0) c->busySleptMs = 0;
  if (c->ctx && c->ctx->Done()) return 0;
  int remaining = c->busyTimeoutMs - c->busySleptMs;
  if (remaining <= 0) return 0;
  int delay = count < int(std::size(delays)) ? delays[count] : 100;
  if (delay > remaining) delay = remaining;
  sqlite3_sleep(delay);
  c->busySleptMs += delay;
  return 1;
}

bool IsBusy(const base::Error& e) {
  int primary = e.Code() & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool IsConstraint(const base::Error& e) { return (e.Code() & 0xff) == SQLITE_CONSTRAINT; }

// ---- Row ----

bool Row::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Row::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Row::Real(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Row::Text(int col) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string Row::Blob(int col) const {
  auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  if (!p) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<int64_t> Row::OptInt64(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int64(col);
}
std::optional<double> Row::OptReal(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Real(col);
}
std::optional<std::string> Row::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}
int Row::ColumnCount() const { return sqlite3_column_count(stmt_); }

// ---- Stmt ----

Stmt::Stmt(Connection* c, sqlite3_stmt* s, bool owned, std::string key)
    : conn_(c), owned_(owned), key_(std::move(key)) {
  stmt_ = s;
}

Stmt::Stmt(Stmt&& o) noexcept
    : conn_(o.conn_), owned_(o.owned_), key_(std::move(o.key_)), holder_(std::move(o.holder_)) {
  stmt_ = o.stmt_;
  o.stmt_ = nullptr;
  o.conn_ = nullptr;
}

Stmt::~Stmt() {
  if (!stmt_) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (auto it = conn_->cache.find(key_); it != conn_->cache.end()) it->second.inUse = false;
  }
  conn_->noteCommit();
  stmt_ = nullptr;
  // holder_ (the owning lease, if any) is released after the statement is back.
}

void Stmt::clear() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  conn_->noteCommit();
}

void Stmt::reset() {
  sqlite3_reset(stmt_);
  conn_->noteCommit();
}

void Stmt::bindNull(int i) { sqlite3_bind_null(stmt_, i); }
void Stmt::bindInt(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
void Stmt::bindReal(int i, double v) { sqlite3_bind_double(stmt_, i, v); }
void Stmt::bindText(int i, std::string_view v) {
  sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void Stmt::bindBlob(int i, std::string_view v) { sqlite3_bind_blob64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT); }

base::Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  conn_->noteCommit();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  base::Error e = conn_->error(rc);
  sqlite3_reset(stmt_);
  return base::Fail(std::move(e));
}

base::Result<int64_t> Stmt::Exec() {
  for (;;) {
    auto more = Step();
    if (!more) return base::Fail(more.error());
    if (!*more) break;
  }
  int64_t n = sqlite3_changes64(conn_->db);
  sqlite3_reset(stmt_);
  return n;
}

base::Result<int64_t> Stmt::Insert() {
  auto r = Exec();
  if (!r) return base::Fail(r.error());
  return sqlite3_last_insert_rowid(conn_->db);
}

// ---- Conn ----

Conn::Conn(Pool* pool, std::unique_ptr<Connection> c) : pool_(pool), conn_(std::move(c)) {}

Conn::Conn(Conn&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) { o.pool_ = nullptr; }

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = o.pool_;
    conn_ = std::move(o.conn_);
    o.pool_ = nullptr;
  }
  return *this;
}

Conn::~Conn() { release(); }

void Conn::release() {
  if (!conn_) return;
  conn_->ctx.reset();
  if (conn_->mapped) {
    // Unmapping cannot fail in a way that matters: a connection that kept its map reads right.
    sqlite3_exec(conn_->db, "PRAGMA mmap_size=0", nullptr, nullptr, nullptr);
    conn_->mapped = false;
  }
  if (pool_) pool_->giveBack(std::move(conn_));
  conn_.reset();
}

sqlite3* Conn::Handle() const { return conn_->db; }

base::Result<void> Conn::MapFile() {
  if (conn_->mapped) return {};
  if (auto r = ExecScript("PRAGMA mmap_size=" + std::to_string(bulkMapBytes)); !r) return r;
  conn_->mapped = true;
  return {};
}

base::Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (auto it = conn_->cache.find(sql); it != conn_->cache.end() && !it->second.inUse) {
    it->second.inUse = true;
    return Stmt(conn_.get(), it->second.stmt, false, it->first);
  }
  sqlite3_stmt* s = nullptr;
  int rc =
      sqlite3_prepare_v3(conn_->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return base::Fail(conn_->error(rc));
  if (!s) return base::Fail(base::Error("empty statement", nullptr, SQLITE_MISUSE));
  // A text already cached but in use (a nested use of the same query) gets its own copy.
  if (conn_->cache.contains(sql) || conn_->cache.size() >= maxCachedStatements)
    return Stmt(conn_.get(), s, true, std::string());
  std::string key(sql);
  conn_->cache.emplace(key, CachedStmt{s, true});
  return Stmt(conn_.get(), s, false, std::move(key));
}

base::Result<void> Conn::ExecScript(std::string_view sql) {
  std::string text(sql);
  const char* tail = text.c_str();
  while (*tail) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(conn_->db, tail, -1, &s, &tail);
    if (rc != SQLITE_OK) return base::Fail(conn_->error(rc));
    if (!s) continue;  // white space or a comment
    do rc = sqlite3_step(s);
    while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) {
      base::Error e = conn_->error(rc);
      sqlite3_finalize(s);
      conn_->noteCommit();
      return base::Fail(std::move(e));
    }
    sqlite3_finalize(s);
    conn_->noteCommit();
  }
  return {};
}

// ---- Tx ----

Tx::~Tx() {
  if (open_ && conn_) (void)Rollback();
}

base::Result<void> Tx::Commit() {
  if (!open_) return base::Fail("transaction already finished");
  if (conn_->ctx && conn_->ctx->Done()) {
    base::Error e = conn_->ctx->Err();
    (void)Rollback();
    return base::Fail(std::move(e));
  }
  // The commit itself is not interrupted: a half-stopped commit helps nobody.
  conn_->ctx.reset();
  auto r = Exec("COMMIT");
  if (!r) {
    (void)Rollback();
    return base::Fail(r.error());
  }
  open_ = false;
  return {};
}

base::Result<void> Tx::Rollback() {
  if (!open_) return {};
  open_ = false;
  conn_->ctx.reset();
  // SQLite may already have rolled back on its own (after some errors); that is fine.
  if (sqlite3_get_autocommit(conn_->db)) return {};
  auto r = Exec("ROLLBACK");
  if (!r) return base::Fail(r.error());
  return {};
}

// ---- Pool ----

base::Result<std::shared_ptr<Pool>> Pool::Open(const std::filesystem::path& path, PoolOptions opts) {
  // A new file gets mode 0600: it holds grants and preferences. SQLite gives the -wal and
  // -shm files the mode of the database file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return base::Fail("create " + path.string() + ": " + base::ErrnoText(errno));
  }
  std::shared_ptr<Pool> pool(new Pool(path, opts));
  auto c = pool->openConnection();
  if (!c) return base::Fail(c.error());
  std::lock_guard lock(pool->mu_);
  pool->open_ = 1;
  pool->idle_.push_back(std::move(*c));
  return pool;
}

Pool::Pool(std::filesystem::path path, PoolOptions opts) : path_(std::move(path)), opts_(opts) {}

Pool::~Pool() { Close(); }

void TableGenerations::Moved(const std::vector<std::string>& tables) {
  std::lock_guard lock(mu_);
  for (const auto& t : tables) ++generations_[t];
}

uint64_t TableGenerations::Of(std::initializer_list<std::string_view> tables) const {
  std::lock_guard lock(mu_);
  uint64_t sum = 0;
  for (auto t : tables)
    if (auto it = generations_.find(t); it != generations_.end()) sum += it->second;
  return sum;
}

int DefaultLeaseLimit() { return std::clamp(2 * int(std::thread::hardware_concurrency()), 8, 32); }

void Pool::SetMaxOpen(int n) {
  {
    std::lock_guard lock(mu_);
    maxOpen_ = n;
  }
  cv_.notify_all();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> drop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    drop.swap(idle_);
    open_ -= static_cast<int>(drop.size());
    for (Waiter* w : waiters_) w->cv.notify_all();
  }
  cv_.notify_all();
}

Pool::ConnCounts Pool::Counts() const {
  std::lock_guard lock(mu_);
  return {open_, leased_, int(waiters_.size())};
}

int Pool::ConnectionCacheKiB() const { return opts_.cacheBudgetKiB / std::max(opts_.leaseLimit, 1); }

namespace {

// The heap a connection's page cache holds now, in bytes.
int cacheBytes(sqlite3* db) {
  int used = 0, highest = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
  return used;
}

}  // namespace

int64_t Pool::IdleCacheBytes() const {
  std::lock_guard lock(mu_);
  int64_t bytes = 0;
  for (const auto& c : idle_) bytes += cacheBytes(c->db);
  return bytes;
}

bool Pool::Rest(std::chrono::steady_clock::duration quiet) {
  std::vector<std::unique_ptr<Connection>> drop;
  bool cutDue = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || idle_.empty()) return false;
    const auto now = std::chrono::steady_clock::now();
    // The one that stays is the one holding the most pages, the last given back of equals, and
    // goes last, where the next lease takes it: a lease taken beside the requests (a background
    // task's, a request's that overlapped another) must not leave the next ones an empty cache.
    std::size_t richest = idle_.size() - 1;
    int most = cacheBytes(idle_[richest]->db);
    for (std::size_t i = richest; i-- > 0;) {
      int bytes = cacheBytes(idle_[i]->db);
      if (bytes > most) {
        most = bytes;
        richest = i;
      }
    }
    std::swap(idle_[richest], idle_.back());
    std::size_t kept = 0;
    for (std::size_t i = 0; i + 1 < idle_.size(); ++i) {
      if (now - idle_[i]->idleSince >= quiet) drop.push_back(std::move(idle_[i]));
      else idle_[kept++] = std::move(idle_[i]);
    }
    if (kept + 1 < idle_.size()) idle_[kept] = std::move(idle_.back());
    idle_.resize(kept + 1);
    open_ -= static_cast<int>(drop.size());
    cutDue = cutDueLocked();
  }
  return cutDue || !drop.empty();  // the dropped connections close here, outside the lock
}

bool Pool::cutDueLocked() const { return !closed_ && leased_ == 0 && open_ == 1 && !idle_.empty() && usedSinceCut_; }

bool Pool::CutCache() {
  std::lock_guard lock(mu_);
  if (!cutDueLocked()) return false;
  usedSinceCut_ = false;
  // Due after any use, however recent: were it due only once the connection had rested, a
  // background task's occasional read would keep a past load's pages resident for good. Lowering
  // the cache's size frees its least recently used pages; raising it again frees nothing, so the
  // first reads after the pause find the rest. Idle connections are leased only under the lock,
  // so the one kept is not in use.
  sqlite3* kept = idle_.back()->db;
  const std::string small = "PRAGMA cache_size=-" + std::to_string(std::min(opts_.restCacheKiB, ConnectionCacheKiB()));
  const std::string whole = "PRAGMA cache_size=-" + std::to_string(ConnectionCacheKiB());
  sqlite3_exec(kept, small.c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(kept, whole.c_str(), nullptr, nullptr, nullptr);
  return true;
}

base::Result<std::unique_ptr<Connection>> Pool::openConnection() {
  configureSqlite();
  auto c = std::make_unique<Connection>();
  int rc =
      sqlite3_open_v2(path_.c_str(), &c->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return base::Fail(ErrorFrom(c->db, rc));
  sqlite3_extended_result_codes(c->db, 1);
  c->busyTimeoutMs = opts_.busyTimeoutMs;
  sqlite3_busy_handler(c->db, &WaitWhileBusy, c.get());
  c->writeGeneration = &writeGeneration_;
  c->tableGenerations = &tableGenerations_;
  sqlite3_commit_hook(
      c->db,
      [](void* p) -> int {
        static_cast<Connection*>(p)->committed = true;
        return 0;
      },
      c.get());
  sqlite3_rollback_hook(
      c->db, [](void* p) { static_cast<Connection*>(p)->written.clear(); }, c.get());
  // The pre-update hook, unlike the update hook, also sees tables without rowid and the rows of
  // a whole-table DELETE (it turns off the shortcut that would empty the table unseen).
  sqlite3_preupdate_hook(
      c->db,
      [](void* p, sqlite3*, int, const char* dbName, const char* table, sqlite3_int64, sqlite3_int64) {
        static_cast<Connection*>(p)->noteWrite(dbName, table);
      },
      c.get());
  sqlite3_progress_handler(
      c->db, progressSteps,
      [](void* p) -> int {
        auto* conn = static_cast<Connection*>(p);
        return conn->ctx && conn->ctx->Done() ? 1 : 0;
      },
      c.get());
  db::Conn setup(nullptr, std::move(c));
  // Order matters: the busy timeout first so that switching to WAL waits for other writers.
  std::string pragmas = "PRAGMA journal_mode=WAL;";
  pragmas += "PRAGMA journal_size_limit=" + std::to_string(opts_.journalSizeLimit) + ";";
  pragmas += opts_.foreignKeys ? "PRAGMA foreign_keys=ON;" : "PRAGMA foreign_keys=OFF;";
  pragmas += "PRAGMA synchronous=" + std::string(opts_.synchronous) + ";";
  pragmas += "PRAGMA cache_size=-" + std::to_string(ConnectionCacheKiB()) + ";";
  if (auto r = setup.ExecScript(pragmas); !r) return base::Fail(r.error());
  return std::move(setup.conn_);
}

bool Pool::takeTurn(std::unique_lock<std::mutex>& lock, const base::Context& ctx) {
  if (closed_) return false;
  const auto since = workSince(ctx);  // also when no wait follows: the work's age starts here
  // A thread that holds a lease and asks for another would wait for itself if it queued.
  if (holders_.contains(std::this_thread::get_id()) || (waiters_.empty() && leased_ < opts_.leaseLimit)) {
    ++leased_;
    return true;
  }
  // Every waiter in the queue is one of these: the queue keeps them in the order of their work's age.
  struct AgedWaiter : Waiter {
    std::chrono::steady_clock::time_point since;
  };
  AgedWaiter w;
  w.since = since;
  waiters_.insert(
      std::upper_bound(waiters_.begin(), waiters_.end(), since,
                       [](auto t, const Waiter* o) { return t < static_cast<const AgedWaiter*>(o)->since; }),
      &w);
  ctx.Wait(lock, w.cv, [&] { return w.granted || closed_; });
  if (w.granted && !closed_ && !ctx.Done()) return true;  // the granter counted the lease
  if (w.granted) {
    --leased_;  // pass the turn on
    grantNextLocked();
  } else {
    std::erase(waiters_, &w);
  }
  return false;
}

void Pool::grantNextLocked() {
  while (!waiters_.empty() && leased_ < opts_.leaseLimit) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->granted = true;
    ++leased_;
    w->cv.notify_one();
  }
}

base::Result<Conn> Pool::Conn(const base::Context& ctx) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  const auto self = std::this_thread::get_id();
  std::unique_ptr<Connection> c;
  {
    std::unique_lock lock(mu_);
    if (!takeTurn(lock, ctx)) {
      if (closed_) return base::Fail("sql: database is closed");
      return base::Fail(ctx.Err());
    }
    ctx.Wait(lock, cv_, [&] { return closed_ || !idle_.empty() || maxOpen_ == 0 || open_ < maxOpen_; });
    if (closed_ || ctx.Done()) {
      --leased_;
      grantNextLocked();
      if (closed_) return base::Fail("sql: database is closed");
      return base::Fail(ctx.Err());
    }
    if (!idle_.empty()) {
      c = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_;  // reserve the slot before opening outside the lock
    }
    ++holders_[self];
    usedSinceCut_ = true;
  }
  if (!c) {
    auto made = openConnection();
    if (!made) {
      {
        std::lock_guard lock(mu_);
        --open_;
        --leased_;
        if (--holders_[self] == 0) holders_.erase(self);
        grantNextLocked();
      }
      cv_.notify_one();
      return base::Fail(made.error());
    }
    c = std::move(*made);
  }
  c->holder = self;
  c->ctx = ctx;
  return db::Conn(this, std::move(c));
}

void Pool::giveBack(std::unique_ptr<Connection> c) {
  {
    std::lock_guard lock(mu_);
    --leased_;
    if (auto it = holders_.find(c->holder); it != holders_.end() && --it->second == 0) holders_.erase(it);
    c->idleSince = std::chrono::steady_clock::now();
    bool keep = !closed_ && static_cast<int>(idle_.size()) < opts_.leaseLimit && (maxOpen_ == 0 || open_ <= maxOpen_);
    if (keep) {
      idle_.push_back(std::move(c));
    } else {
      --open_;
    }
    grantNextLocked();
  }
  cv_.notify_one();
  // A connection not kept closes here, outside the lock.
}

base::Result<Tx> Pool::beginWith(const base::Context& ctx, std::string_view sql) {
  auto c = Conn(ctx);
  if (!c) return base::Fail(c.error());
  if (auto r = c->Exec(sql); !r) return base::Fail(r.error());
  return Tx(std::move(*c));
}

base::Result<Tx> Pool::begin(const base::Context& ctx) { return beginWith(ctx, "BEGIN"); }

base::Result<Tx> Pool::BeginImmediate(const base::Context& ctx) { return beginWith(ctx, "BEGIN IMMEDIATE"); }

}  // namespace orvo::db
