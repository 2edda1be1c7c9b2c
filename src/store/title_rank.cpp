#include "store/title_rank.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>

namespace orvo::store {
namespace {

// bm25's constants, as FTS5 has them.
constexpr double k1 = 1.2;
constexpr double b = 0.75;

// A kept ranking follows at most this many logged writes; more are ranked afresh, which costs
// about as much as reading that many items.
constexpr int64_t maxFollowed = 32;

// FTS5 cuts longer tokens to this many bytes, in titles and in queries alike.
constexpr std::size_t maxTokenBytes = 32768;

// A match's shape: its title's length in tokens, then its hits of each phrase, as int32 values
// in one string (the blob orvo_title_shape returns).
using Shape = std::string;

// The index's rows and their tokens, as bm25 reads them.
void titleTotals(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_int64 totals[2] = {0, 0};
  int rc = api->xRowCount(fts, &totals[0]);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &totals[1]);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_blob(ctx, totals, sizeof totals, SQLITE_TRANSIENT);
}

// A match's shape, read as bm25 reads it.
void titleShape(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  std::vector<int32_t> shape(1 + api->xPhraseCount(fts), 0);
  int nInst = 0;
  int rc = api->xInstCount(fts, &nInst);
  for (int i = 0; rc == SQLITE_OK && i < nInst; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) ++shape[1 + phrase];
  }
  // The title's length rides in the row id; 63 stands for 63 or more.
  shape[0] = static_cast<int32_t>(api->xRowid(fts) & 63);
  if (rc == SQLITE_OK && shape[0] == 63) rc = api->xColumnSize(fts, -1, &shape[0]);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_blob(ctx, shape.data(), static_cast<int>(shape.size() * sizeof(int32_t)), SQLITE_TRANSIENT);
}

// The FTS5 interface of conn.
base::Result<fts5_api*> fts5Of(db::Conn& conn) {
  sqlite3* db = conn.Handle();
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK)
    return base::Fail(std::string("full-text interface: ") + sqlite3_errmsg(db));
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  if (!api || api->iVersion < 2) return base::Fail("full-text interface: SQLite offers no FTS5 interface");
  return api;
}

// sql prepared on conn; a connection that knows no such function gets the two first.
base::Result<db::Stmt> prepareWithFunctions(db::Conn& conn, std::string_view sql) {
  if (auto st = conn.Prepare(sql)) return st;
  auto api = fts5Of(conn);
  if (!api) return base::Fail(api.error());
  if ((*api)->xCreateFunction(*api, "orvo_title_totals", nullptr, titleTotals, nullptr) != SQLITE_OK ||
      (*api)->xCreateFunction(*api, "orvo_title_shape", nullptr, titleShape, nullptr) != SQLITE_OK)
    return base::Fail(std::string("full-text functions: ") + sqlite3_errmsg(conn.Handle()));
  return conn.Prepare(sql);
}

using Tokens = std::vector<std::string>;

// The tokens of each text, as the tokenizer of both title indexes gives them (unicode61, which
// never gives two tokens one position); flags tell it titles from queries.
base::Result<std::vector<Tokens>> tokenize(db::Conn& conn, const std::vector<std::string>& texts, int flags) {
  auto api = fts5Of(conn);
  if (!api) return base::Fail(api.error());
  void* userData = nullptr;
  fts5_tokenizer module{};
  if ((*api)->xFindTokenizer(*api, "unicode61", &userData, &module) != SQLITE_OK)
    return base::Fail("title tokens: no unicode61 tokenizer");
  const char* args[] = {"remove_diacritics", "2"};
  Fts5Tokenizer* tokenizer = nullptr;
  if (module.xCreate(userData, args, 2, &tokenizer) != SQLITE_OK) return base::Fail("title tokens: tokenizer failed");
  std::vector<Tokens> all;
  int rc = SQLITE_OK;
  for (const auto& text : texts) {
    Tokens& tokens = all.emplace_back();
    rc = module.xTokenize(tokenizer, &tokens, flags, text.data(), static_cast<int>(text.size()),
                          [](void* out, int, const char* token, int n, int, int) {
                            static_cast<Tokens*>(out)->emplace_back(token, std::min<std::size_t>(n, maxTokenBytes));
                            return SQLITE_OK;
                          });
    if (rc != SQLITE_OK) break;
  }
  module.xDelete(tokenizer);
  if (rc != SQLITE_OK) return base::Fail("title tokens: tokenizer failed");
  return all;
}

// A phrase of the expression: as the index is asked ('"w"*') and its tokens, the last a prefix.
struct Phrase {
  std::string query;
  Tokens tokens;
};

// The phrases of expr that hold a token, in its order: the index leaves the others out.
base::Result<std::vector<Phrase>> phrasesOf(db::Conn& conn, const std::string& expr) {
  std::vector<std::string> queries, words;
  for (std::size_t at = expr.find('"'); at != std::string::npos;) {
    const std::size_t close = expr.find('"', at + 1);
    if (close == std::string::npos) return base::Fail("title search: unquoted phrase in " + expr);
    queries.push_back(expr.substr(at, close + 2 - at));
    words.push_back(expr.substr(at + 1, close - at - 1));
    at = expr.find('"', close + 2);
  }
  auto tokens = tokenize(conn, words, FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX);
  if (!tokens) return base::Fail(tokens.error());
  std::vector<Phrase> phrases;
  for (std::size_t i = 0; i < queries.size(); ++i)
    if (!(*tokens)[i].empty()) phrases.push_back({std::move(queries[i]), std::move((*tokens)[i])});
  return phrases;
}

// How often phrase stands in title: runs of its tokens, the last one matching as a prefix.
int32_t hitsOf(const Tokens& phrase, const Tokens& title) {
  const std::size_t n = phrase.size();
  int32_t hits = 0;
  for (std::size_t at = 0; at + n <= title.size(); ++at) {
    bool match = title[at + n - 1].starts_with(phrase[n - 1]);
    for (std::size_t k = 0; match && k + 1 < n; ++k) match = title[at + k] == phrase[k];
    hits += match;
  }
  return hits;
}

// bm25 of a match of shape, with bm25's own arithmetic: equal inputs give equal scores to the
// last bit, so ties stay ties.
double bm25(const Shape& shape, const std::vector<double>& idf, double avgdl) {
  const auto at = [&](std::size_t i) {
    int32_t v = 0;
    std::memcpy(&v, shape.data() + i * sizeof v, sizeof v);
    return static_cast<double>(v);
  };
  const double D = at(0);
  double score = 0.0;
  for (std::size_t i = 0; i < idf.size(); ++i) {
    const double f = at(1 + i);
    score += idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / avgdl)));
  }
  return -1.0 * score;
}

void insertSorted(std::vector<int64_t>& ids, int64_t id) {
  auto at = std::lower_bound(ids.begin(), ids.end(), id);
  if (at == ids.end() || *at != id) ids.insert(at, id);
}

}  // namespace

struct TitleRankings::Ranking {
  explicit Ranking(std::string e) : expr(std::move(e)) {}

  const std::string expr;
  std::mutex mu;  // held while the ranking is brought up to a snapshot and read
  bool built = false;
  int64_t seq = 0;   // the last logged write it has seen (0: none)
  int64_t mark = 0;  // that entry's mark
  std::vector<Phrase> phrases;
  std::vector<int64_t> phraseRows;  // per phrase: the titles it matches among every title
  // The live top-level matches of each shape, ascending ids: a few dozen shapes.
  std::unordered_map<Shape, std::vector<int64_t>> classes;
  std::vector<std::vector<const std::vector<int64_t>*>> order;  // classes best first, equal scores together
  bool ordered = false;

  void remove(int64_t id) {
    for (auto cls = classes.begin(); cls != classes.end(); ++cls) {
      auto at = std::lower_bound(cls->second.begin(), cls->second.end(), id);
      if (at == cls->second.end() || *at != id) continue;
      cls->second.erase(at);
      if (cls->second.empty()) classes.erase(cls);
      return;
    }
  }

  // Ranks every match afresh.
  base::Result<void> rebuild(db::Conn& conn) {
    auto ps = phrasesOf(conn, expr);
    if (!ps) return base::Fail(ps.error());
    phrases = std::move(*ps);
    phraseRows.assign(phrases.size(), 0);
    classes.clear();
    std::map<std::string, int64_t> counted;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
      auto [it, fresh] = counted.try_emplace(phrases[i].query, 0);
      if (fresh) {
        auto st = conn.Query("SELECT count(*) FROM items_fts WHERE items_fts MATCH ?", phrases[i].query);
        if (!st) return base::Fail(st.error());
        auto one = st->One([&](const db::Row& row) { it->second = row.Int64(0); });
        if (!one) return base::Fail(one.error());
      }
      phraseRows[i] = it->second;
    }
    if (phrases.empty()) return {};
    auto st = prepareWithFunctions(
        conn, "SELECT rowid >> 6, orvo_title_shape(top_titles_fts) FROM top_titles_fts WHERE top_titles_fts MATCH ?");
    if (!st) return base::Fail(st.error());
    st->Bind(expr);
    const std::size_t bytes = (1 + phrases.size()) * sizeof(int32_t);
    // Matches come in ascending ids.
    auto done = st->Each([&](const db::Row& row) -> base::Result<void> {
      Shape shape = row.Blob(1);
      if (shape.size() != bytes) return base::Fail("title search: the index sees other phrases in " + expr);
      classes[std::move(shape)].push_back(row.Int64(0));
      return {};
    });
    if (!done) return base::Fail(done.error());
    for (auto& [shape, ids] : classes)
      if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    return {};
  }

  // Follows the logged writes after seq up to the snapshot's last (upTo, marked upToMark);
  // false when the log does not reach back to this ranking or holds too many of them. Each
  // touched item counts as it stands now against its title before the first of them.
  base::Result<bool> follow(db::Conn& conn, int64_t upTo, int64_t upToMark) {
    if (seq == 0 || upTo <= seq) return false;
    auto st = conn.Query("SELECT seq, mark, item_id, old_title FROM search_changes WHERE seq >= ? ORDER BY seq LIMIT ?",
                         seq, maxFollowed + 2);
    if (!st) return base::Fail(st.error());
    struct Touched {
      int64_t id;
      std::optional<std::string> before;  // nullopt: no such item before
      std::optional<std::string> now;
      bool top = false;
    };
    std::vector<Touched> touched;
    int64_t first = 0, firstMark = 0, last = 0, lastMark = 0, entries = 0;
    auto read = st->Each([&](const db::Row& r) {
      if (entries++ == 0) {
        first = r.Int64(0);
        firstMark = r.Int64(1);
        return;
      }
      last = r.Int64(0);
      lastMark = r.Int64(1);
      const int64_t id = r.Int64(2);
      if (std::none_of(touched.begin(), touched.end(), [&](const Touched& t) { return t.id == id; }))
        touched.push_back({id, r.OptText(3), std::nullopt});
    });
    if (!read) return base::Fail(read.error());
    // The write this ranking saw last must still be there as it was: one history.
    if (entries < 2 || entries > maxFollowed + 1 || first != seq || firstMark != mark || last != upTo ||
        lastMark != upToMark)
      return false;

    auto item = conn.Prepare("SELECT title, parent_id IS NULL AND deleted_at IS NULL FROM items WHERE id = ?");
    if (!item) return base::Fail(item.error());
    std::vector<std::string> texts;
    for (auto& t : touched) {
      auto found = item->Bind(t.id).One([&](const db::Row& r) {
        t.now = r.Text(0);
        t.top = r.Flag(1);
      });
      if (!found) return base::Fail(found.error());
      texts.push_back(t.before.value_or(""));
      texts.push_back(t.now.value_or(""));
    }
    auto tokens = tokenize(conn, texts, FTS5_TOKENIZE_DOCUMENT);
    if (!tokens) return base::Fail(tokens.error());
    for (std::size_t i = 0; i < touched.size(); ++i) {
      const Touched& t = touched[i];
      const Tokens& before = (*tokens)[2 * i];
      const Tokens& now = (*tokens)[2 * i + 1];
      std::vector<int32_t> shape(1 + phrases.size());
      shape[0] = static_cast<int32_t>(now.size());
      bool all = true;
      for (std::size_t p = 0; p < phrases.size(); ++p) {
        shape[1 + p] = t.now ? hitsOf(phrases[p].tokens, now) : 0;
        const bool matched = t.before && hitsOf(phrases[p].tokens, before) > 0;
        phraseRows[p] += (shape[1 + p] > 0) - matched;
        all = all && shape[1 + p] > 0;
      }
      remove(t.id);
      if (t.now && t.top && all)
        insertSorted(classes[Shape(reinterpret_cast<const char*>(shape.data()), shape.size() * sizeof(int32_t))], t.id);
    }
    return true;
  }

  // Orders the classes by their bm25 with the index's totals now.
  base::Result<void> rank(db::Conn& conn) {
    order.clear();
    if (classes.empty()) return {};
    auto st = prepareWithFunctions(conn, "SELECT orvo_title_totals(items_fts) FROM items_fts LIMIT 1");
    if (!st) return base::Fail(st.error());
    std::string blob;
    auto found = st->One([&](const db::Row& row) { blob = row.Blob(0); });
    if (!found) return base::Fail(found.error());
    if (!*found || blob.size() != 2 * sizeof(int64_t)) return base::Fail("title search: malformed index totals");
    int64_t nRow = 0, nToken = 0;
    std::memcpy(&nRow, blob.data(), sizeof nRow);
    std::memcpy(&nToken, blob.data() + sizeof nRow, sizeof nToken);
    const double avgdl = static_cast<double>(nToken) / static_cast<double>(nRow);
    std::vector<double> idf;
    for (const int64_t nHit : phraseRows) {
      double w = std::log((nRow - nHit + 0.5) / (nHit + 0.5));
      idf.push_back(w <= 0.0 ? 1e-6 : w);  // a phrase in more than half the rows
    }
    std::vector<std::pair<double, const std::vector<int64_t>*>> scored;
    for (const auto& [shape, ids] : classes) scored.emplace_back(bm25(shape, idf, avgdl), &ids);
    std::sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (std::size_t i = 0; i < scored.size(); ++i) {
      if (i == 0 || scored[i].first != scored[i - 1].first) order.emplace_back();
      order.back().push_back(scored[i].second);
    }
    return {};
  }

  // The best matches in allowed, at most limit (all when negative): down the order, equal ranks
  // by id. A search where most matches are allowed looks up about limit items' libraries.
  base::Result<std::vector<int64_t>> answer(db::Conn& conn, const AllowedLibs& allowed, int64_t limit) const {
    std::vector<int64_t> ids;
    std::optional<db::Stmt> library;
    if (allowed) {
      auto st = conn.Prepare("SELECT library_id FROM items WHERE id = ?");
      if (!st) return base::Fail(st.error());
      library.emplace(std::move(*st));
    }
    std::vector<int64_t> merged;
    for (const auto& group : order) {
      const std::vector<int64_t>* tied = group.front();
      if (group.size() > 1) {
        merged.clear();
        for (const auto* cls : group) merged.insert(merged.end(), cls->begin(), cls->end());
        std::sort(merged.begin(), merged.end());
        tied = &merged;
      }
      for (int64_t id : *tied) {
        if (limit >= 0 && static_cast<int64_t>(ids.size()) >= limit) return ids;
        if (library) {
          int64_t libraryID = 0;
          auto found = library->Bind(id).One([&](const db::Row& row) { libraryID = row.Int64(0); });
          if (!found) return base::Fail(found.error());
          if (!*found || std::find(allowed->begin(), allowed->end(), libraryID) == allowed->end()) continue;
        }
        ids.push_back(id);
      }
    }
    return ids;
  }
};

TitleRankings::~TitleRankings() = default;

std::shared_ptr<TitleRankings::Ranking> TitleRankings::ranking(const std::string& expr) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(kept_.begin(), kept_.end(), [&](const auto& r) { return r->expr == expr; });
  if (it != kept_.end()) {
    kept_.splice(kept_.begin(), kept_, it);
  } else {
    kept_.push_front(std::make_shared<Ranking>(expr));
    if (kept_.size() > maxKept_) kept_.pop_back();
  }
  return kept_.front();
}

base::Result<std::vector<int64_t>> TitleRankings::Best(db::Conn& conn, const std::string& expr,
                                                       const AllowedLibs& allowed, int64_t limit) {
  if (limit == 0 || (allowed && allowed->empty())) return std::vector<int64_t>{};
  int64_t seq = 0, mark = 0;  // the last logged write, if any
  auto now = conn.Query("SELECT seq, mark FROM search_changes ORDER BY seq DESC LIMIT 1");
  if (!now) return base::Fail(now.error());
  auto one = now->One([&](const db::Row& row) {
    seq = row.Int64(0);
    mark = row.Int64(1);
  });
  if (!one) return base::Fail(one.error());

  auto r = ranking(expr);
  std::lock_guard lock(r->mu);
  if (!r->built || r->seq != seq || r->mark != mark) {
    // A ranking left half-changed by a failure is ranked afresh next time.
    const bool was = r->built;
    r->built = false;
    r->ordered = false;
    bool followed = false;
    if (was) {
      auto f = r->follow(conn, seq, mark);
      if (!f) return base::Fail(f.error());
      followed = *f;
    }
    if (!followed)
      if (auto rebuilt = r->rebuild(conn); !rebuilt) return base::Fail(rebuilt.error());
    r->seq = seq;
    r->mark = mark;
    r->built = true;
  }
  if (!r->ordered) {
    if (auto ranked = r->rank(conn); !ranked) return base::Fail(ranked.error());
    r->ordered = true;
  }
  return r->answer(conn, allowed, limit);
}

}  // namespace orvo::store
