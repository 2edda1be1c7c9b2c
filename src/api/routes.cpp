/*
 * Declares the API's whole route table and the glue that ties an entry to a live handler object.
 * An entry names a member function at compile time through on<>, and on<> looks up the object only
 * when it is called with a Server. Server::Handler walks the table, binds each entry and registers
 * those that yield a handler; Server::Routes walks the same table to report which entries are
 * active. The group headers are all needed here because naming a member function requires its
 * class to be complete.
 */
#include "api/analysis_image_routes.h"
#include "api/analysis_routes.h"
#include "api/catalogue_routes.h"
#include "api/dashboard_routes.h"
#include "api/diag_routes.h"
#include "api/events_routes.h"
#include "api/hls_routes.h"
#include "api/item_admin_routes.h"
#include "api/library_routes.h"
#include "api/network_routes.h"
#include "api/playback_routes.h"
#include "api/prefs_routes.h"
#include "api/progress_routes.h"
#include "api/server.h"
#include "api/setup_page_routes.h"
#include "api/setup_routes.h"
#include "api/subtitle_routes.h"
#include "api/subtitle_vtt_routes.h"
#include "api/task_routes.h"
#include "api/transcoder_admin_routes.h"
#include "api/unclaim_routes.h"

namespace orvo::api {

namespace {

// The group class of a handler.
template <class M>
struct GroupOf;
// Takes the class out of a member function pointer's type: &DiagRoutes::HandleDiagLogs gives
// DiagRoutes, and &Server::handleHealthz gives Server itself. The primary template above is
// declared but not defined, so a handler with another signature, a const one for example, fails to
// compile in the table and not at run time. A handler inherited from a base class would give the
// base, since that is the class in the pointer's type.
template <class G>
struct GroupOf<void (G::*)(listener::Request&, listener::ResponseWriter&, const Caller&)> {
  using type = G;
};

}  // namespace

// Each handler M makes its own instance of this function, and the table stores a pointer to that
// instance. The table therefore holds no Server, and one table can serve several of them: binding
// happens when Handler or Routes passes in the Server whose groups are to be used. For
// on<&TaskRoutes::HandleRunTask>, G is TaskRoutes, and the result is a callable that runs
// HandleRunTask on that server's TaskRoutes object.
template <auto M>
RouteHandler Server::on(Server& s) {
  using G = typename GroupOf<decltype(M)>::type;
  // The null pointer is never dereferenced; it only carries the type G, so that the call picks the
  // lookup for that group. A new group class therefore needs a matching group lookup in Server
  // before its handlers can stand in the table.
  G* g = s.group(static_cast<G*>(nullptr));
  // A group that the constructor did not build gives an empty handler. Handler() then leaves the
  // route out of the router, and Routes() reports it as inactive. Without a transcoder, for
  // example, HlsRoutes does not exist, so a request for a session's master.m3u8 finds no path and
  // ends as a 404, and no handler has to test for the missing service itself.
  if (!g) return {};
  // The callable keeps a bare pointer to the group and does not own it, so it must not be called
  // after the Server that owns the group is gone. M needs no capture, being a template argument,
  // and the call goes straight to the member function. The access check has already produced c by
  // the time wrapRoute calls this.
  return [g](listener::Request& r, listener::ResponseWriter& w, const Caller& c) { (g->*M)(r, w, c); };
}

// Every route of the API in one table: method, path, who may call it, how its bytes are counted, its handler in the
// group that owns it, and the check of its path parameters that answers before the access check.
const std::vector<Server::Route>& Server::routeTable() {
  // Built once, on the first call. A literal segment beats a parameter whatever the order here, so
  // /v1/items/lookup is not taken for an item; the order does decide how a 405 lists its methods.
  // HEAD is not derived from GET: a route that answers HEAD needs its own entry, with the same
  // access, counting, handler and check as its GET. Name a parameter alike in all paths that share
  // its position: POST /v1/libraries/7 meets one node and is told GET, PATCH and DELETE, whereas
  // different names would split those methods over several nodes. An entry without a last element
  // has no path check.
  static const std::vector<Route> table{
      {"GET", "/", Access::Public, Bytes::None, on<&SetupPageRoutes::HandleRoot>},
      {"GET", "/healthz", Access::Public, Bytes::None, on<&Server::handleHealthz>},
      {"GET", "/v1/server", Access::Public, Bytes::None, on<&Server::handleServerIdentity>},
      {"GET", "/setup", Access::Public, Bytes::None, on<&SetupPageRoutes::HandleSetupPage>},
      {"GET", "/setup/fonts/{file}", Access::Public, Bytes::None, on<&SetupPageRoutes::HandleSetupFont>},
      {"GET", "/v1/setup/status", Access::Setup, Bytes::None, on<&SetupRoutes::HandleSetupStatus>},
      {"POST", "/v1/setup/claim/start", Access::Setup, Bytes::None, on<&SetupRoutes::HandleSetupClaimStart>},
      {"POST", "/v1/setup/claim", Access::Setup, Bytes::None, on<&SetupRoutes::HandleSetupClaim>},
      {"POST", "/v1/setup/owner-token", Access::Setup, Bytes::None, on<&SetupRoutes::HandleSetupOwnerToken>},
      {"GET", "/v1/parts/{partID}/file", Access::TokenPart, Bytes::PartKey, on<&PlaybackRoutes::HandlePartFile>},
      {"HEAD", "/v1/parts/{partID}/file", Access::TokenPart, Bytes::PartKey, on<&PlaybackRoutes::HandlePartFile>},
      {"GET", "/v1/items/{itemID}/images/{kind}", Access::TokenAssets, Bytes::Totals,
       on<&CatalogueRoutes::HandleItemImage>, &CatalogueRoutes::ItemImagePath},
      {"HEAD", "/v1/items/{itemID}/images/{kind}", Access::TokenAssets, Bytes::Totals,
       on<&CatalogueRoutes::HandleItemImage>, &CatalogueRoutes::ItemImagePath},
      {"POST", "/v1/auth/local-token", Access::BodyToken, Bytes::None, on<&Server::handleLocalToken>},
      {"GET", "/v1/events", Access::Socket, Bytes::None, on<&EventsRoutes::HandleEvents>},
      {"GET", "/v1/diagnostics/logs", Access::TokenDiag, Bytes::None, on<&DiagRoutes::HandleDiagLogs>},
      {"GET", "/v1/diagnostics/database", Access::TokenDiag, Bytes::None, on<&DiagRoutes::HandleDiagDatabase>},
      {"GET", "/v1/playback/sessions/{sessionID}/master.m3u8", Access::TokenSession, Bytes::None,
       on<&HlsRoutes::HandleSessionMaster>},
      {"GET", "/v1/playback/sessions/{sessionID}/{variant}/index.m3u8", Access::TokenSession, Bytes::None,
       on<&HlsRoutes::HandleSessionVariant>},
      {"GET", "/v1/playback/sessions/{sessionID}/{variant}/{file}", Access::TokenSession, Bytes::SessionKey,
       on<&HlsRoutes::HandleSessionFile>},
      {"GET", "/v1/parts/{partID}/subtitles/{streamIndex}.vtt", Access::TokenPart, Bytes::Totals,
       on<&SubtitleVTTRoutes::HandlePartSubtitle>, &SubtitleVTTRoutes::SubtitlePath},
      {"HEAD", "/v1/parts/{partID}/subtitles/{streamIndex}.vtt", Access::TokenPart, Bytes::Totals,
       on<&SubtitleVTTRoutes::HandlePartSubtitle>, &SubtitleVTTRoutes::SubtitlePath},
      {"GET", "/v1/parts/{partID}/previews/{tile}.jpg", Access::TokenPartOrAssets, Bytes::Totals,
       on<&AnalysisImageRoutes::HandlePreviewTile>, &AnalysisImageRoutes::PreviewTilePath},
      {"HEAD", "/v1/parts/{partID}/previews/{tile}.jpg", Access::TokenPartOrAssets, Bytes::Totals,
       on<&AnalysisImageRoutes::HandlePreviewTile>, &AnalysisImageRoutes::PreviewTilePath},
      {"GET", "/v1/parts/{partID}/chapters/{index}/thumb", Access::TokenPartOrAssets, Bytes::Totals,
       on<&AnalysisImageRoutes::HandleChapterThumb>, &AnalysisImageRoutes::ChapterThumbPath},
      {"HEAD", "/v1/parts/{partID}/chapters/{index}/thumb", Access::TokenPartOrAssets, Bytes::Totals,
       on<&AnalysisImageRoutes::HandleChapterThumb>, &AnalysisImageRoutes::ChapterThumbPath},
      {"GET", "/v1/parts/{partID}/analysis", Access::Bearer, Bytes::None, on<&AnalysisRoutes::HandlePartAnalysis>},
      {"GET", "/v1/libraries", Access::Bearer, Bytes::None, on<&CatalogueRoutes::HandleListLibraries>},
      {"GET", "/v1/libraries/{libraryID}", Access::Bearer, Bytes::None, on<&LibraryRoutes::HandleGetLibrary>},
      {"GET", "/v1/libraries/{libraryID}/items", Access::Bearer, Bytes::None, on<&CatalogueRoutes::HandleLibraryItems>},
      {"GET", "/v1/libraries/{libraryID}/items/letters", Access::Bearer, Bytes::None,
       on<&CatalogueRoutes::HandleLibraryItemLetters>},
      {"GET", "/v1/libraries/{libraryID}/facets", Access::Bearer, Bytes::None,
       on<&CatalogueRoutes::HandleLibraryFacets>},
      {"GET", "/v1/items/lookup", Access::Bearer, Bytes::None, on<&CatalogueRoutes::HandleItemLookup>},
      {"GET", "/v1/items/{itemID}", Access::Bearer, Bytes::None, on<&CatalogueRoutes::HandleItem>},
      {"GET", "/v1/items/{itemID}/children", Access::Bearer, Bytes::None, on<&CatalogueRoutes::HandleItemChildren>},
      {"GET", "/v1/items/{itemID}/next-up", Access::Bearer, Bytes::None, on<&CatalogueRoutes::HandleItemNextUp>},
      {"GET", "/v1/hubs/home", Access::Bearer, Bytes::None, on<&CatalogueRoutes::HandleHomeHubs>},
      {"GET", "/v1/search", Access::Bearer, Bytes::None, on<&CatalogueRoutes::HandleSearch>},
      {"GET", "/v1/providers", Access::Bearer, Bytes::None, on<&CatalogueRoutes::HandleListProviders>},
      {"POST", "/v1/playback/decisions", Access::Bearer, Bytes::None, on<&PlaybackRoutes::HandleDecision>},
      {"POST", "/v1/auth/asset-token", Access::Bearer, Bytes::None, on<&Server::handleAssetToken>},
      {"POST", "/v1/playback/sessions", Access::Bearer, Bytes::None, on<&HlsRoutes::HandleSessionCreate>},
      {"DELETE", "/v1/playback/sessions/{sessionID}", Access::Bearer, Bytes::None, on<&HlsRoutes::HandleSessionDelete>},
      {"POST", "/v1/timeline", Access::Bearer, Bytes::None, on<&ProgressRoutes::HandleTimeline>},
      {"POST", "/v1/items/{itemID}/scrobble", Access::Bearer, Bytes::None, on<&ProgressRoutes::HandleMarkWatched>},
      {"POST", "/v1/items/{itemID}/unscrobble", Access::Bearer, Bytes::None, on<&ProgressRoutes::HandleMarkUnwatched>},
      {"PUT", "/v1/items/{itemID}/rating", Access::Bearer, Bytes::None, on<&ProgressRoutes::HandleRating>},
      {"PUT", "/v1/items/{itemID}/streams", Access::Bearer, Bytes::None, on<&ProgressRoutes::HandleStreamSelection>},
      {"POST", "/v1/grants/refresh", Access::Bearer, Bytes::None, on<&Server::handleGrantsRefresh>},
      {"GET", "/v1/items/{itemID}/subtitles/search", Access::Bearer, Bytes::None,
       on<&SubtitleRoutes::HandleSubtitleSearch>},
      {"POST", "/v1/items/{itemID}/subtitles", Access::Bearer, Bytes::None,
       on<&SubtitleRoutes::HandleSubtitleDownload>},
      {"DELETE", "/v1/items/{itemID}/subtitles/{streamIndex}", Access::Bearer, Bytes::None,
       on<&SubtitleRoutes::HandleSubtitleDelete>},
      {"POST", "/v1/libraries", Access::Owner, Bytes::None, on<&LibraryRoutes::HandleCreateLibrary>},
      {"GET", "/v1/libraries/watch", Access::Owner, Bytes::None, on<&LibraryRoutes::HandleLibraryWatch>},
      {"POST", "/v1/libraries/scan", Access::Owner, Bytes::None, on<&LibraryRoutes::HandleScanAll>},
      {"PATCH", "/v1/libraries/{libraryID}", Access::Owner, Bytes::None, on<&LibraryRoutes::HandlePatchLibrary>},
      {"DELETE", "/v1/libraries/{libraryID}", Access::Owner, Bytes::None, on<&LibraryRoutes::HandleDeleteLibrary>},
      {"POST", "/v1/libraries/{libraryID}/scan", Access::Owner, Bytes::None, on<&LibraryRoutes::HandleScan>},
      {"POST", "/v1/libraries/{libraryID}/refresh", Access::Owner, Bytes::None,
       on<&LibraryRoutes::HandleRefreshLibrary>},
      {"DELETE", "/v1/libraries/{libraryID}/scan", Access::Owner, Bytes::None, on<&LibraryRoutes::HandleCancelScan>},
      {"DELETE", "/v1/libraries/{libraryID}/refresh", Access::Owner, Bytes::None,
       on<&LibraryRoutes::HandleCancelRefreshLibrary>},
      {"DELETE", "/v1/libraries/{libraryID}/trash", Access::Owner, Bytes::None, on<&LibraryRoutes::HandleEmptyTrash>},
      {"DELETE", "/v1/items/{itemID}/parts/{partID}", Access::Owner, Bytes::None,
       on<&ItemAdminRoutes::HandleDeleteItemPart>},
      {"POST", "/v1/items/{itemID}/refresh", Access::Owner, Bytes::None, on<&ItemAdminRoutes::HandleRefreshItem>},
      {"DELETE", "/v1/items/{itemID}/refresh", Access::Owner, Bytes::None,
       on<&ItemAdminRoutes::HandleCancelRefreshItem>},
      {"POST", "/v1/items/{itemID}/analyze", Access::Owner, Bytes::None, on<&AnalysisRoutes::HandleAnalyzeItem>},
      {"DELETE", "/v1/analysis/queue", Access::Owner, Bytes::None, on<&AnalysisRoutes::HandleCancelAnalysis>},
      {"GET", "/v1/items/{itemID}/matches", Access::Owner, Bytes::None, on<&ItemAdminRoutes::HandleItemMatches>},
      {"PUT", "/v1/items/{itemID}/match", Access::Owner, Bytes::None, on<&ItemAdminRoutes::HandleApplyItemMatch>},
      {"GET", "/v1/filesystem", Access::Owner, Bytes::None, on<&LibraryRoutes::HandleFilesystem>},
      {"GET", "/v1/prefs", Access::Owner, Bytes::None, on<&PrefsRoutes::HandleGetPrefs>},
      {"PATCH", "/v1/prefs", Access::Owner, Bytes::None, on<&PrefsRoutes::HandlePatchPrefs>},
      {"POST", "/v1/server/unclaim", Access::Owner, Bytes::None, on<&UnclaimRoutes::HandleUnclaim>},
      {"GET", "/v1/network", Access::Owner, Bytes::None, on<&NetworkRoutes::HandleNetwork>},
      {"GET", "/v1/server/about", Access::Owner, Bytes::None, on<&Server::handleAbout>},
      {"POST", "/v1/opensubtitles/check", Access::Owner, Bytes::None, on<&SubtitleRoutes::HandleOpenSubtitlesCheck>},
      {"GET", "/v1/sessions", Access::Owner, Bytes::None, on<&TranscoderAdminRoutes::HandleAdminSessions>},
      {"GET", "/v1/transcodes", Access::Owner, Bytes::None, on<&TranscoderAdminRoutes::HandleAdminTranscodes>},
      {"DELETE", "/v1/sessions/{sessionID}", Access::Owner, Bytes::None,
       on<&TranscoderAdminRoutes::HandleAdminSessionDelete>},
      {"GET", "/v1/transcoder", Access::Owner, Bytes::None, on<&TranscoderAdminRoutes::HandleTranscoderCapabilities>},
      {"GET", "/v1/tasks", Access::Owner, Bytes::None, on<&TaskRoutes::HandleListTasks>},
      {"POST", "/v1/tasks/{name}/run", Access::Owner, Bytes::None, on<&TaskRoutes::HandleRunTask>},
      {"DELETE", "/v1/tasks/{name}/run", Access::Owner, Bytes::None, on<&TaskRoutes::HandleStopTask>},
      {"POST", "/v1/diagnostics/token", Access::Owner, Bytes::None, on<&DiagRoutes::HandleDiagToken>},
      {"GET", "/v1/now-playing", Access::Owner, Bytes::None, on<&DashboardRoutes::HandleNowPlaying>},
      {"POST", "/v1/now-playing/{npID}/command", Access::Owner, Bytes::None,
       on<&DashboardRoutes::HandleNowPlayingCommand>},
      {"GET", "/v1/metrics", Access::Owner, Bytes::None, on<&DashboardRoutes::HandleMetrics>},
      {"GET", "/v1/activities", Access::Owner, Bytes::None, on<&DashboardRoutes::HandleActivities>},
      {"GET", "/v1/logs", Access::Owner, Bytes::None, on<&DashboardRoutes::HandleLogs>},
  };
  // Callers may keep references to single entries: wrapRoute captures its route by reference in
  // the handler it returns. That works because the vector is const, so its entries never move, and
  // because it lives until the program ends. Returning a table built per call, or by value, would
  // leave those handlers with dangling references.
  return table;
}

}  // namespace orvo::api
