#include "store/title_rank.h"

#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace orvo::store {
namespace {

// bm25's constants, as FTS5 has them.
constexpr double k1 = 1.2;
constexpr double b = 0.75;

int countRow(const Fts5ExtensionApi*, Fts5Context*, void* hits) {
  ++*static_cast<sqlite3_int64*>(hits);
  return SQLITE_OK;
}

void titleStats(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  std::vector<sqlite3_int64> out(2);
  int rc = api->xRowCount(fts, &out[0]);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &out[1]);
  for (int i = 0; rc == SQLITE_OK && i < api->xPhraseCount(fts); ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, countRow);
    out.push_back(hits);
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_blob(ctx, out.data(), static_cast<int>(out.size() * sizeof(sqlite3_int64)), SQLITE_TRANSIENT);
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
  terms->avgdl = (double)nToken / (double)nRow;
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
    D = (double)nTok;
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

}  // namespace

std::optional<TitleStats> decodeTitleStats(std::string_view blob) {
  if (blob.size() % sizeof(int64_t) != 0 || blob.size() < 2 * sizeof(int64_t)) return std::nullopt;
  std::vector<int64_t> values(blob.size() / sizeof(int64_t));
  std::memcpy(values.data(), blob.data(), blob.size());
  TitleStats stats;
  stats.rows = values[0];
  stats.tokens = values[1];
  stats.phraseHits.assign(values.begin() + 2, values.end());
  return stats;
}

base::Result<void> registerTitleRankFunctions(db::Conn& conn) {
  sqlite3* db = conn.handle();
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK)
    return base::Fail(std::string("full-text functions: ") + sqlite3_errmsg(db));
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  if (!api || api->iVersion < 2) return base::Fail("full-text functions: SQLite offers no FTS5 interface");
  if (api->xCreateFunction(api, "orvo_title_stats", nullptr, titleStats, nullptr) != SQLITE_OK ||
      api->xCreateFunction(api, "orvo_title_rank", nullptr, titleRank, nullptr) != SQLITE_OK)
    return base::Fail(std::string("full-text functions: ") + sqlite3_errmsg(db));
  return {};
}

}  // namespace orvo::store
