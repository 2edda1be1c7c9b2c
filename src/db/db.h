// A thin RAII layer over SQLite: a pool of connections per database file, leased connections
// with a prepared-statement cache, typed positional binds and column reads, ordinary and
// immediate transactions, and cancellation of a running statement when its context ends.
//
// How to run a query (every call takes the caller's context first; errors are values):
//
//   // One statement that commits on its own, on any free connection of the pool:
//   auto changed = pool.Exec(ctx, "UPDATE items SET title = ? WHERE id = ?", title, id);
//   if (!changed) return base::Fail(changed.error());            // *changed = rows changed
//   auto newID = pool.insert(ctx, "INSERT INTO tags(type, name) VALUES (?, ?)", "genre", name);
//
//   // Reading rows: the statement holds its connection until it is destroyed.
//   auto st = pool.Query(ctx, "SELECT id, title, year FROM items WHERE library_id = ?", libID);
//   if (!st) return base::Fail(st.error());
//   auto done = st->Each([&](const db::Row& r) {
//     out.push_back({r.Int64(0), r.Text(1), r.OptInt64(2)});      // optInt64: NULL stays apart from 0
//   });                                                          // lambda may also return Result<void>
//   if (!done) return base::Fail(done.error());
//   // One row: found == false when there was none.
//   auto found = st->One([&](const db::Row& r) { value = r.Text(0); });
//
//   // A transaction holds one connection; it rolls back unless commit() succeeds.
//   auto tx = pool.begin(ctx);                 // deferred; pool.BeginImmediate(ctx) takes the
//   if (!tx) return base::Fail(tx.error());    // write lock at once (Store::BeginWrite uses it)
//   auto ins = tx->Prepare("INSERT INTO streams(part_id, stream_index, type) VALUES (?, ?, ?)");
//   if (!ins) return base::Fail(ins.error());
//   for (auto& s : streams)
//     if (auto r = ins->Bind(partID, s.index, s.type).Exec(); !r) return base::Fail(r.error());
//   if (auto r = tx->Commit(); !r) return base::Fail(r.error());
//
// Binds: integers and bool (INTEGER), floating point (REAL), anything convertible to
// std::string_view (TEXT), db::Blob (BLOB), std::nullopt / nullptr (NULL), std::optional<T>
// (NULL when empty). db::NullIfEmpty / db::NullIfZero write the store's "empty means NULL".
// Reads: text() of NULL is "", int64() of NULL is 0; the opt* forms return std::nullopt for NULL.
//
// Lifetimes: a Stmt must not outlive the Conn or Tx it came from (pool.query's Stmt owns its
// connection). Conn, Tx and Stmt are used by one thread at a time; the Pool is shared freely.
// Errors keep SQLite's extended result code in base::Error::Code(); a statement stopped by its
// context ending fails with base::ErrCanceled or base::ErrDeadlineExceeded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvo::db {

// A BLOB parameter.
struct Blob {
  std::string_view bytes;
};

// The store's convention: an empty optional text or a zero optional id is written as NULL.
inline std::optional<std::string_view> NullIfEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return s;
}
inline std::optional<int64_t> NullIfZero(int64_t v) {
  if (v == 0) return std::nullopt;
  return v;
}

// One parameter value chosen at run time, for statements whose parameter count varies
// (IN lists, optional conditions): NULL, INTEGER, REAL or TEXT.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;
using Values = std::vector<Value>;

// Primary result code tests on an error from this layer.
bool IsBusy(const base::Error& e);        // SQLITE_BUSY or SQLITE_LOCKED (any extended form)
bool IsConstraint(const base::Error& e);  // SQLITE_CONSTRAINT (UNIQUE, CHECK, FOREIGN KEY ...)

struct Connection;
class Pool;
class Conn;
class Tx;

// Column reads of the current row of a statement (0-based column numbers).
class Row {
 public:
  bool IsNull(int col) const;
  int64_t Int64(int col) const;  // NULL reads as 0
  bool Flag(int col) const { return Int64(col) != 0; }
  double Real(int col) const;       // NULL reads as 0
  std::string Text(int col) const;  // NULL reads as ""
  std::string Blob(int col) const;  // NULL reads as ""
  std::optional<int64_t> OptInt64(int col) const;
  std::optional<double> OptReal(int col) const;
  std::optional<std::string> OptText(int col) const;
  int ColumnCount() const;

 protected:
  sqlite3_stmt* stmt_ = nullptr;
};

// A prepared statement borrowed from a connection's cache (or owned when the cached copy is
// busy). Destruction resets it and returns it to the cache.
class Stmt : public Row {
 public:
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  // Resets the statement, clears old bindings and binds the arguments to ?1, ?2, ...
  template <class... A>
  Stmt& Bind(const A&... args) {
    clear();
    int i = 0;
    (bindOne(++i, args), ...);
    return *this;
  }
  // The same for a list of run-time values, bound to ?1, ?2, ... in list order.
  Stmt& BindAll(const Values& values) {
    clear();
    int i = 0;
    for (const auto& v : values) std::visit([&](const auto& x) { bindOne(++i, x); }, v);
    return *this;
  }

  // Steps once: true when a row is ready, false when the statement is done.
  base::Result<bool> Step();
  // Runs to completion and answers the number of rows changed; the statement can be re-bound.
  base::Result<int64_t> Exec();
  // Runs to completion and answers the row id of the last insert.
  base::Result<int64_t> Insert();
  // Calls fn for every row (fn returns void or base::Result<void>; a failure stops the loop).
  template <class F>
  base::Result<void> Each(F&& fn) {
    for (;;) {
      auto more = Step();
      if (!more) return base::Fail(more.error());
      if (!*more) return {};
      if constexpr (std::is_void_v<std::invoke_result_t<F&, const Row&>>) {
        fn(static_cast<const Row&>(*this));
      } else {
        auto r = fn(static_cast<const Row&>(*this));
        if (!r) return base::Fail(r.error());
      }
    }
  }
  // Calls fn for the first row, if any; answers whether there was one. The statement is reset
  // afterwards, so it holds no read snapshot open.
  template <class F>
  base::Result<bool> One(F&& fn) {
    auto more = Step();
    if (!more) return base::Fail(more.error());
    if (!*more) return false;
    fn(static_cast<const Row&>(*this));
    reset();
    return true;
  }

 private:
  friend class Conn;
  Stmt(Connection* c, sqlite3_stmt* s, bool owned, std::string key);
  void clear();
  void reset();
  void bindNull(int i);
  void bindInt(int i, int64_t v);
  void bindReal(int i, double v);
  void bindText(int i, std::string_view v);
  void bindBlob(int i, std::string_view v);

  template <class T>
  void bindOne(int i, const T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, std::nullopt_t> || std::is_same_v<U, std::nullptr_t>) {
      bindNull(i);
    } else if constexpr (std::is_same_v<U, db::Blob>) {
      bindBlob(i, v.bytes);
    } else if constexpr (requires {
                           v.has_value();
                           *v;
                         }) {
      if (v.has_value()) bindOne(i, *v);
      else bindNull(i);
    } else if constexpr (std::is_same_v<U, bool>) {
      bindInt(i, v ? 1 : 0);
    } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
      bindInt(i, static_cast<int64_t>(v));
    } else if constexpr (std::is_floating_point_v<U>) {
      bindReal(i, static_cast<double>(v));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      bindText(i, std::string_view(v));
    } else {
      static_assert(sizeof(T) == 0, "db: unsupported bind type");
    }
  }

  Connection* conn_ = nullptr;
  bool owned_ = false;            // finalized on destruction instead of returned to the cache
  std::string key_;               // cache key (the SQL text)
  std::unique_ptr<Conn> holder_;  // set when the statement owns its connection (Pool::query)
  friend class Pool;
};

// A connection leased from a pool; returned to it on destruction. While leased, statements
// on it stop when the lease's context ends.
class Conn {
 public:
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  // A transaction is used as a connection by reference only: moved into a plain Conn it would
  // go back to the pool inside its open BEGIN IMMEDIATE.
  Conn(Tx&&) = delete;
  Conn& operator=(Tx&&) = delete;
  virtual ~Conn();

  // A cached prepared statement for this SQL text.
  base::Result<Stmt> Prepare(std::string_view sql);
  // prepare + bind, ready to step.
  template <class... A>
  base::Result<Stmt> Query(std::string_view sql, const A&... args) {
    auto st = Prepare(sql);
    if (st) st->Bind(args...);
    return st;
  }
  // prepare + bind + run: rows changed.
  template <class... A>
  base::Result<int64_t> Exec(std::string_view sql, const A&... args) {
    auto st = Prepare(sql);
    if (!st) return base::Fail(st.error());
    return st->Bind(args...).Exec();
  }
  // prepare + bind + run: the row id of the insert.
  template <class... A>
  base::Result<int64_t> Insert(std::string_view sql, const A&... args) {
    auto st = Prepare(sql);
    if (!st) return base::Fail(st.error());
    return st->Bind(args...).Insert();
  }
  // Runs SQL text of one or more statements without parameters (schema scripts).
  base::Result<void> ExecScript(std::string_view sql);

  // The raw handle, for the rare call this layer does not wrap.
  sqlite3* Handle() const;

  // Reads the file through a memory map (of up to bulkMapBytes) until the lease ends.
  base::Result<void> MapFile();

 protected:
  friend class Pool;
  Conn(Pool* pool, std::unique_ptr<Connection> c);
  void release();
  Pool* pool_ = nullptr;
  std::unique_ptr<Connection> conn_;
};

// A transaction on one leased connection; rolled back on destruction unless committed.
class Tx : public Conn {
 public:
  Tx(Tx&&) noexcept = default;
  ~Tx() override;
  base::Result<void> Commit();
  // Explicit rollback (destruction does the same, ignoring errors).
  base::Result<void> Rollback();

 private:
  friend class Pool;
  explicit Tx(Conn&& c) : Conn(std::move(c)) {}
  bool open_ = true;
};

// The most of the file a bulk read maps (Pool::bulkQuery); the rest is read as usual.
inline constexpr int64_t bulkMapBytes = int64_t(1) << 30;

// Connections leased at once before a new lease waits: a few per core, since reads are bound by
// the processor and more of them only add page caches.
int DefaultLeaseLimit();

// How often each table of a file was written by a committed transaction through one pool.
class TableGenerations {
 public:
  void Moved(const std::vector<std::string>& tables);
  // A number that moves whenever one of tables does.
  uint64_t Of(std::initializer_list<std::string_view> tables) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, uint64_t, std::less<>> generations_;
};

// Settings applied to every new connection, in order, after opening.
struct PoolOptions {
  int busyTimeoutMs = 5000;
  int64_t journalSizeLimit = 67108864;
  bool foreignKeys = true;
  std::string_view synchronous = "NORMAL";
  // Connections leased at once (also the idle ones kept); a lease beyond it waits its turn, the
  // oldest work first (a request that has read before goes ahead of ones not begun), except on a
  // thread that already holds one of the pool's leases, which would otherwise wait for itself.
  int leaseLimit = DefaultLeaseLimit();
  // Page cache of all connections together, in KiB, shared out evenly: each connection's cache
  // is cacheBudgetKiB / leaseLimit. A cache fills only as far as its connection reads.
  int cacheBudgetKiB = 64 * 1024;
  // What the one connection kept at rest keeps of its page cache when it is cut, in KiB: the
  // pages it used last, which the first reads after a pause mostly read again.
  int restCacheKiB = 2 * 1024;
};

// The connections of one database file. Up to the lease limit of threads lease at once (WAL
// lets readers run beside the one writer; writers wait up to the busy timeout); the others
// wait their turn. setMaxOpen(1) pins all work to one connection (migrations).
class Pool {
 public:
  // Opens the file (creating it with mode 0600 when missing) and checks that it answers.
  static base::Result<std::shared_ptr<Pool>> Open(const std::filesystem::path& path, PoolOptions opts = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // Limits the connections open at once (0 = no limit); a lease beyond it waits, also on a
  // thread that holds one already (migrations pin their work to one connection this way).
  void SetMaxOpen(int n);
  // Gives memory back: closes the idle connections given back at least quiet ago but the one
  // whose cache holds the most pages. A trickle of leases keeps no other connection open.
  // Answers whether it closed any, or whether the one left has pages for CutCache to cut.
  bool Rest(std::chrono::steady_clock::duration quiet);
  // Cuts the page cache of the one connection left open to the restCacheKiB it used last, once
  // it is the only one open, no lease is out and it was used since the last cut. The pages cut
  // only go to the heap's free lists, so this is for just before the heap is trimmed: on its own
  // a cut gives the system nothing and makes the next reads read those pages again. Answers
  // whether it cut.
  bool CutCache();
  // Connections now: open (idle and leased), leased, and leases waiting for their turn.
  struct ConnCounts {
    int open = 0, leased = 0, waiting = 0;
  };
  ConnCounts Counts() const;
  // The page cache of each connection, in KiB.
  int ConnectionCacheKiB() const;
  // The bytes the page caches of the idle connections hold now (for tests and figures).
  int64_t IdleCacheBytes() const;
  // Closes idle connections; leased ones close when returned. Later leases fail.
  void Close();

  // Leases a connection whose statements stop when ctx ends.
  base::Result<db::Conn> Conn(const base::Context& ctx);

  // A number that changes after every committed write through this pool, once the commit is
  // visible to new reads: what was derived from the file under one value holds while the value
  // stays the same (the file is the process's own: the data directory admits one server).
  uint64_t WriteGeneration() const { return writeGeneration_.load(std::memory_order_acquire); }
  // The same, moved only by commits that wrote (inserted, updated or deleted rows of) one of
  // tables, directly or through triggers and cascades.
  uint64_t TablesGeneration(std::initializer_list<std::string_view> tables) const {
    return tableGenerations_.Of(tables);
  }
  // BEGIN (deferred): the write lock is taken at the first write.
  base::Result<Tx> begin(const base::Context& ctx);
  // BEGIN IMMEDIATE: the write lock is taken now (waiting up to the busy timeout).
  base::Result<Tx> BeginImmediate(const base::Context& ctx);

  template <class... A>
  base::Result<int64_t> Exec(const base::Context& ctx, std::string_view sql, const A&... args) {
    auto c = Conn(ctx);
    if (!c) return base::Fail(c.error());
    return c->Exec(sql, args...);
  }
  template <class... A>
  base::Result<int64_t> Insert(const base::Context& ctx, std::string_view sql, const A&... args) {
    auto c = Conn(ctx);
    if (!c) return base::Fail(c.error());
    return c->Insert(sql, args...);
  }
  // A bound statement that owns its leased connection.
  template <class... A>
  base::Result<Stmt> Query(const base::Context& ctx, std::string_view sql, const A&... args) {
    return LeasedQuery(ctx, false, sql, args...);
  }
  // query for a read that visits a large share of the file (every part of a library): its
  // connection reads the file through a memory map until it is given back, so the pages come
  // straight from the system's file cache instead of being copied into a page cache of the
  // connection's own, each into fresh heap memory. The map goes with the lease, so idle
  // connections hold none.
  template <class... A>
  base::Result<Stmt> BulkQuery(const base::Context& ctx, std::string_view sql, const A&... args) {
    return LeasedQuery(ctx, true, sql, args...);
  }

 private:
  template <class... A>
  base::Result<Stmt> LeasedQuery(const base::Context& ctx, bool mapped, std::string_view sql, const A&... args) {
    auto c = Conn(ctx);
    if (!c) return base::Fail(c.error());
    if (mapped)
      if (auto r = c->MapFile(); !r) return base::Fail(r.error());
    auto st = c->Query(sql, args...);
    if (st) st->holder_ = std::make_unique<db::Conn>(std::move(*c));
    return st;
  }
  friend class Conn;
  Pool(std::filesystem::path path, PoolOptions opts);
  base::Result<std::unique_ptr<Connection>> openConnection();
  base::Result<Tx> beginWith(const base::Context& ctx, std::string_view sql);
  void giveBack(std::unique_ptr<Connection> c);
  // Waits for a turn under the lease limit; false when ctx ended or the pool closed first.
  bool takeTurn(std::unique_lock<std::mutex>& lock, const base::Context& ctx);
  // Hands free turns to the oldest waiters.
  void grantNextLocked();
  // Whether CutCache would cut now.
  bool cutDueLocked() const;

  // One lease waiting for its turn.
  struct Waiter {
    std::condition_variable_any cv;
    bool granted = false;
  };

  std::filesystem::path path_;
  PoolOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::atomic<uint64_t> writeGeneration_{0};
  TableGenerations tableGenerations_;
  int open_ = 0;                 // connections open (idle + leased)
  int maxOpen_ = 0;              // 0 = no limit
  int leased_ = 0;               // leases out, with the turns granted to waiters about to take theirs
  std::deque<Waiter*> waiters_;  // oldest first
  std::unordered_map<std::thread::id, int> holders_;  // leases out, per thread
  bool usedSinceCut_ = false;
  bool closed_ = false;
};

}  // namespace orvo::db
