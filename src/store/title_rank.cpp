#include "store/title_rank.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include "store/item_query.h"

namespace orvo::store {
namespace {

// bm25's constants, as FTS5 has them.
constexpr double k1 = 1.2;
constexpr double b = 0.75;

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

// What one ranking statement computes once: the average title length and each phrase's weight.
struct RankTerms {
  double avgdl = 0;
  std::vector<double> idf;
  std::vector<double> freq;  // per row, reused
};

// The statement's terms from the function's arguments (rows, tokens, hits per phrase), kept
// with the statement on first use. The arithmetic is bm25's own, so equal inputs give equal
// scores to the last bit and ties stay ties.
RankTerms* rankTerms(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nArgs,
                     sqlite3_value** args) {
  if (auto* kept = static_cast<RankTerms*>(api->xGetAuxdata(fts, 0))) return kept;
  const int phrases = api->xPhraseCount(fts);
  if (nArgs != 2 + phrases) {
    sqlite3_result_error(ctx, "orvo_title_rank: wants rows, tokens and the hits of every phrase", -1);
    return nullptr;
  }
  auto terms = std::make_unique<RankTerms>();
  const sqlite3_int64 nRow = sqlite3_value_int64(args[0]);
  const sqlite3_int64 nToken = sqlite3_value_int64(args[1]);
  terms->avgdl = static_cast<double>(nToken) / static_cast<double>(nRow);
  for (int i = 0; i < phrases; ++i) {
    const sqlite3_int64 nHit = sqlite3_value_int64(args[2 + i]);
    double idf = std::log((nRow - nHit + 0.5) / (nHit + 0.5));
    if (idf <= 0.0) idf = 1e-6;  // a phrase in more than half the rows
    terms->idf.push_back(idf);
  }
  terms->freq.resize(phrases);
  RankTerms* raw = terms.release();
  // On failure SQLite has already freed it.
  if (int rc = api->xSetAuxdata(fts, raw, [](void* p) { delete static_cast<RankTerms*>(p); }); rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return nullptr;
  }
  return raw;
}

void titleRank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nArgs, sqlite3_value** args) {
  RankTerms* terms = rankTerms(api, fts, ctx, nArgs, args);
  if (!terms) return;
  std::fill(terms->freq.begin(), terms->freq.end(), 0.0);
  int nInst = 0;
  int rc = api->xInstCount(fts, &nInst);
  for (int i = 0; rc == SQLITE_OK && i < nInst; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) terms->freq[phrase] += 1.0;
  }
  // The title's length rides in the row id; 63 stands for 63 or more.
  double D = static_cast<double>(api->xRowid(fts) & 63);
  if (rc == SQLITE_OK && D == 63) {
    int nTok = 0;
    rc = api->xColumnSize(fts, -1, &nTok);
    D = static_cast<double>(nTok);
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  double score = 0.0;
  for (std::size_t i = 0; i < terms->idf.size(); ++i) {
    const double f = terms->freq[i];
    score += terms->idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / terms->avgdl)));
  }
  sqlite3_result_double(ctx, -1.0 * score);
}

// Registers the two functions on conn.
base::Result<void> registerFunctions(db::Conn& conn) {
  sqlite3* db = conn.handle();
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK)
    return base::Fail(std::string("full-text functions: ") + sqlite3_errmsg(db));
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  if (!api || api->iVersion < 2) return base::Fail("full-text functions: SQLite offers no FTS5 interface");
  if (api->xCreateFunction(api, "orvo_title_totals", nullptr, titleTotals, nullptr) != SQLITE_OK ||
      api->xCreateFunction(api, "orvo_title_rank", nullptr, titleRank, nullptr) != SQLITE_OK)
    return base::Fail(std::string("full-text functions: ") + sqlite3_errmsg(db));
  return {};
}

// sql prepared on conn; a connection that knows no such function gets the two first.
base::Result<db::Stmt> prepareWithFunctions(db::Conn& conn, std::string_view sql) {
  if (auto st = conn.prepare(sql)) return st;
  if (auto r = registerFunctions(conn); !r) return base::Fail(r.error());
  return conn.prepare(sql);
}

}  // namespace

base::Result<std::optional<TitleStats>> readTitleStats(db::Conn& conn, const std::string& expr) {
  // Each phrase's rows counted alone, as bm25 counts them; phrases are quoted words, '"w"*'.
  std::map<std::string, int64_t> counted;
  TitleStats stats;
  bool unmatched = false;
  for (std::size_t at = expr.find('"'); at != std::string::npos;) {
    const std::size_t close = expr.find('"', at + 1);
    if (close == std::string::npos) return base::Fail("title search: unquoted phrase in " + expr);
    const std::string phrase = expr.substr(at, close + 2 - at);
    at = expr.find('"', close + 2);
    auto [it, fresh] = counted.try_emplace(phrase, 0);
    if (fresh) {
      auto st = conn.query("SELECT count(*) FROM items_fts WHERE items_fts MATCH ?", phrase);
      if (!st) return base::Fail(st.error());
      auto one = st->one([&](const db::Row& row) { it->second = row.int64(0); });
      if (!one) return base::Fail(one.error());
    }
    // A phrase in no title: either no title matches at all, or it holds no token and the index
    // leaves it out of the expression.
    if (it->second == 0) unmatched = true;
    else stats.phraseHits.push_back(it->second);
  }
  if (stats.phraseHits.empty()) return std::optional<TitleStats>();
  if (unmatched) {
    auto st = conn.query("SELECT 1 FROM items_fts WHERE items_fts MATCH ? LIMIT 1", expr);
    if (!st) return base::Fail(st.error());
    auto any = st->one([](const db::Row&) {});
    if (!any) return base::Fail(any.error());
    if (!*any) return std::optional<TitleStats>();
  }
  auto st = prepareWithFunctions(conn, "SELECT orvo_title_totals(items_fts) FROM items_fts LIMIT 1");
  if (!st) return base::Fail(st.error());
  std::string blob;
  auto found = st->one([&](const db::Row& row) { blob = row.blob(0); });
  if (!found) return base::Fail(found.error());
  if (!*found) return std::optional<TitleStats>();
  if (blob.size() != 2 * sizeof(int64_t)) return base::Fail("title search: malformed index totals");
  std::memcpy(&stats.rows, blob.data(), sizeof(int64_t));
  std::memcpy(&stats.tokens, blob.data() + sizeof(int64_t), sizeof(int64_t));
  return std::optional<TitleStats>(std::move(stats));
}

base::Result<std::vector<int64_t>> rankTopTitles(db::Conn& conn, const std::string& expr, const TitleStats& stats,
                                                 const AllowedLibs& allowed, int64_t limit) {
  std::vector<int64_t> ids;
  if (allowed && allowed->empty()) return ids;
  db::Values values{expr, stats.rows, stats.tokens};
  for (int64_t hits : stats.phraseHits) values.emplace_back(hits);
  if (!allowed) values.emplace_back(limit);
  // Matches come in id order and the id breaks ties, as under the index's own rank order.
  const std::string sql = "SELECT rowid >> 6 FROM top_titles_fts WHERE top_titles_fts MATCH ?"
                          " ORDER BY orvo_title_rank(top_titles_fts, " +
                          marks(2 + stats.phraseHits.size()) + "), rowid" + (allowed ? "" : " LIMIT ?");
  auto st = prepareWithFunctions(conn, sql);
  if (!st) return base::Fail(st.error());
  st->bindAll(values);
  if (!allowed) {
    auto done = st->each([&](const db::Row& row) { ids.push_back(row.int64(0)); });
    if (!done) return base::Fail(done.error());
    return ids;
  }
  // Down the ranking from the best, keeping the matches in allowed libraries: a search where
  // most matches are allowed looks up about limit items, where a join looks up every match.
  auto library = conn.prepare("SELECT library_id FROM items WHERE id = ?");
  if (!library) return base::Fail(library.error());
  while (limit < 0 || static_cast<int64_t>(ids.size()) < limit) {
    auto more = st->step();
    if (!more) return base::Fail(more.error());
    if (!*more) break;
    const int64_t id = st->int64(0);
    int64_t libraryID = 0;
    auto found = library->bind(id).one([&](const db::Row& row) { libraryID = row.int64(0); });
    if (!found) return base::Fail(found.error());
    if (*found && std::find(allowed->begin(), allowed->end(), libraryID) != allowed->end()) ids.push_back(id);
  }
  return ids;
}

}  // namespace orvo::store
