#include "api/diag_routes.h"
#include "api/network_routes.h"
#include "api/prefs_routes.h"
#include "api/server.h"
#include "api/setup_page_routes.h"
#include "api/setup_routes.h"
#include "api/task_routes.h"
#include "api/transcoder_admin_routes.h"
#include "api/unclaim_routes.h"

namespace orvo::api {

namespace {

// The group class of a handler.
template <class M>
struct GroupOf;
template <class G>
struct GroupOf<void (G::*)(listener::Request&, listener::ResponseWriter&, const Caller&)> {
  using type = G;
};

}  // namespace

template <auto M>
RouteHandler Server::on(Server& s) {
  using G = typename GroupOf<decltype(M)>::type;
  G* g = s.group(static_cast<G*>(nullptr));
  if (!g) return {};
  return [g](listener::Request& r, listener::ResponseWriter& w, const Caller& c) { (g->*M)(r, w, c); };
}

// Every route of the API in one table: method, path, who may call it, the services its access
// check needs, how its bytes are counted, its handler in the group that owns it, and the check
// of its path parameters that answers before the access check.
const std::vector<Server::Route>& Server::routeTable() {
  static const std::vector<Route> table{
      {"GET", "/", Access::Public, Needs::Always, Bytes::None, on<&SetupPageRoutes::handleRoot>},
      {"GET", "/healthz", Access::Public, Needs::Always, Bytes::None, on<&Server::handleHealthz>},
      {"GET", "/v1/server", Access::Public, Needs::Always, Bytes::None, on<&Server::handleServerIdentity>},
      {"GET", "/setup", Access::Public, Needs::Always, Bytes::None, on<&SetupPageRoutes::handleSetupPage>},
      {"GET", "/setup/fonts/{file}", Access::Public, Needs::Always, Bytes::None, on<&SetupPageRoutes::handleSetupFont>},
      {"GET", "/v1/setup/status", Access::Setup, Needs::Claimer, Bytes::None, on<&SetupRoutes::handleSetupStatus>},
      {"POST", "/v1/setup/claim/start", Access::Setup, Needs::Claimer, Bytes::None,
       on<&SetupRoutes::handleSetupClaimStart>},
      {"POST", "/v1/setup/claim", Access::Setup, Needs::Claimer, Bytes::None, on<&SetupRoutes::handleSetupClaim>},
      {"POST", "/v1/setup/owner-token", Access::Setup, Needs::Claimer, Bytes::None,
       on<&SetupRoutes::handleSetupOwnerToken>},
      {"GET", "/v1/parts/{partID}/file", Access::TokenPart, Needs::StoreVerifier, Bytes::PartKey,
       on<&Server::handlePartFile>},
      {"HEAD", "/v1/parts/{partID}/file", Access::TokenPart, Needs::StoreVerifier, Bytes::PartKey,
       on<&Server::handlePartFile>},
      {"GET", "/v1/items/{itemID}/images/{kind}", Access::TokenAssets, Needs::StoreVerifier, Bytes::Totals,
       on<&Server::handleItemImage>, &Server::itemImagePath},
      {"HEAD", "/v1/items/{itemID}/images/{kind}", Access::TokenAssets, Needs::StoreVerifier, Bytes::Totals,
       on<&Server::handleItemImage>, &Server::itemImagePath},
      {"POST", "/v1/auth/local-token", Access::BodyToken, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleLocalToken>},
      {"GET", "/v1/events", Access::Socket, Needs::StoreVerifier, Bytes::None, on<&Server::handleEvents>},
      {"GET", "/v1/diagnostics/logs", Access::TokenDiag, Needs::StoreVerifier, Bytes::None,
       on<&DiagRoutes::handleDiagLogs>},
      {"GET", "/v1/diagnostics/database", Access::TokenDiag, Needs::StoreVerifier, Bytes::None,
       on<&DiagRoutes::handleDiagDatabase>},
      {"GET", "/v1/playback/sessions/{sessionID}/master.m3u8", Access::TokenSession, Needs::StoreVerifierTranscoder,
       Bytes::None, on<&Server::handleSessionMaster>},
      {"GET", "/v1/playback/sessions/{sessionID}/{variant}/index.m3u8", Access::TokenSession,
       Needs::StoreVerifierTranscoder, Bytes::None, on<&Server::handleSessionVariant>},
      {"GET", "/v1/playback/sessions/{sessionID}/{variant}/{file}", Access::TokenSession,
       Needs::StoreVerifierTranscoder, Bytes::SessionKey, on<&Server::handleSessionFile>},
      {"GET", "/v1/parts/{partID}/subtitles/{streamIndex}.vtt", Access::TokenPart, Needs::StoreVerifierTranscoder,
       Bytes::Totals, on<&Server::handlePartSubtitle>, &Server::subtitlePath},
      {"HEAD", "/v1/parts/{partID}/subtitles/{streamIndex}.vtt", Access::TokenPart, Needs::StoreVerifierTranscoder,
       Bytes::Totals, on<&Server::handlePartSubtitle>, &Server::subtitlePath},
      {"GET", "/v1/parts/{partID}/previews/{tile}.jpg", Access::TokenPartOrAssets, Needs::StoreVerifierTranscoder,
       Bytes::Totals, on<&Server::handlePreviewTile>, &Server::previewTilePath},
      {"HEAD", "/v1/parts/{partID}/previews/{tile}.jpg", Access::TokenPartOrAssets, Needs::StoreVerifierTranscoder,
       Bytes::Totals, on<&Server::handlePreviewTile>, &Server::previewTilePath},
      {"GET", "/v1/parts/{partID}/chapters/{index}/thumb", Access::TokenPartOrAssets, Needs::StoreVerifierTranscoder,
       Bytes::Totals, on<&Server::handleChapterThumb>, &Server::chapterThumbPath},
      {"HEAD", "/v1/parts/{partID}/chapters/{index}/thumb", Access::TokenPartOrAssets, Needs::StoreVerifierTranscoder,
       Bytes::Totals, on<&Server::handleChapterThumb>, &Server::chapterThumbPath},
      {"GET", "/v1/parts/{partID}/analysis", Access::Bearer, Needs::StoreVerifier, Bytes::None,
       on<&Server::handlePartAnalysis>},
      {"GET", "/v1/libraries", Access::Bearer, Needs::StoreVerifier, Bytes::None, on<&Server::handleListLibraries>},
      {"GET", "/v1/libraries/{libraryID}", Access::Bearer, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleGetLibrary>},
      {"GET", "/v1/libraries/{libraryID}/items", Access::Bearer, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleLibraryItems>},
      {"GET", "/v1/libraries/{libraryID}/items/letters", Access::Bearer, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleLibraryItemLetters>},
      {"GET", "/v1/libraries/{libraryID}/facets", Access::Bearer, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleLibraryFacets>},
      {"GET", "/v1/items/lookup", Access::Bearer, Needs::StoreVerifier, Bytes::None, on<&Server::handleItemLookup>},
      {"GET", "/v1/items/{itemID}", Access::Bearer, Needs::StoreVerifier, Bytes::None, on<&Server::handleItem>},
      {"GET", "/v1/items/{itemID}/children", Access::Bearer, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleItemChildren>},
      {"GET", "/v1/items/{itemID}/next-up", Access::Bearer, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleItemNextUp>},
      {"GET", "/v1/hubs/home", Access::Bearer, Needs::StoreVerifier, Bytes::None, on<&Server::handleHomeHubs>},
      {"GET", "/v1/search", Access::Bearer, Needs::StoreVerifier, Bytes::None, on<&Server::handleSearch>},
      {"GET", "/v1/providers", Access::Bearer, Needs::StoreVerifier, Bytes::None, on<&Server::handleListProviders>},
      {"POST", "/v1/playback/decisions", Access::Bearer, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleDecision>},
      {"POST", "/v1/auth/asset-token", Access::Bearer, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleAssetToken>},
      {"POST", "/v1/playback/sessions", Access::Bearer, Needs::StoreVerifierTranscoder, Bytes::None,
       on<&Server::handleSessionCreate>},
      {"DELETE", "/v1/playback/sessions/{sessionID}", Access::Bearer, Needs::StoreVerifierTranscoder, Bytes::None,
       on<&Server::handleSessionDelete>},
      {"POST", "/v1/timeline", Access::Bearer, Needs::StoreVerifier, Bytes::None, on<&Server::handleTimeline>},
      {"POST", "/v1/items/{itemID}/scrobble", Access::Bearer, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleMarkWatched>},
      {"POST", "/v1/items/{itemID}/unscrobble", Access::Bearer, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleMarkUnwatched>},
      {"PUT", "/v1/items/{itemID}/rating", Access::Bearer, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleRating>},
      {"PUT", "/v1/items/{itemID}/streams", Access::Bearer, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleStreamSelection>},
      {"POST", "/v1/grants/refresh", Access::Bearer, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleGrantsRefresh>},
      {"GET", "/v1/items/{itemID}/subtitles/search", Access::Bearer, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleSubtitleSearch>},
      {"POST", "/v1/items/{itemID}/subtitles", Access::Bearer, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleSubtitleDownload>},
      {"DELETE", "/v1/items/{itemID}/subtitles/{streamIndex}", Access::Bearer, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleSubtitleDelete>},
      {"POST", "/v1/libraries", Access::Owner, Needs::StoreVerifier, Bytes::None, on<&Server::handleCreateLibrary>},
      {"GET", "/v1/libraries/watch", Access::Owner, Needs::StoreVerifier, Bytes::None, on<&Server::handleLibraryWatch>},
      {"POST", "/v1/libraries/scan", Access::Owner, Needs::StoreVerifier, Bytes::None, on<&Server::handleScanAll>},
      {"PATCH", "/v1/libraries/{libraryID}", Access::Owner, Needs::StoreVerifier, Bytes::None,
       on<&Server::handlePatchLibrary>},
      {"DELETE", "/v1/libraries/{libraryID}", Access::Owner, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleDeleteLibrary>},
      {"POST", "/v1/libraries/{libraryID}/scan", Access::Owner, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleScan>},
      {"POST", "/v1/libraries/{libraryID}/refresh", Access::Owner, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleRefreshLibrary>},
      {"DELETE", "/v1/libraries/{libraryID}/scan", Access::Owner, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleCancelScan>},
      {"DELETE", "/v1/libraries/{libraryID}/refresh", Access::Owner, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleCancelRefreshLibrary>},
      {"DELETE", "/v1/libraries/{libraryID}/trash", Access::Owner, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleEmptyTrash>},
      {"DELETE", "/v1/items/{itemID}/parts/{partID}", Access::Owner, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleDeleteItemPart>},
      {"POST", "/v1/items/{itemID}/refresh", Access::Owner, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleRefreshItem>},
      {"DELETE", "/v1/items/{itemID}/refresh", Access::Owner, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleCancelRefreshItem>},
      {"POST", "/v1/items/{itemID}/analyze", Access::Owner, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleAnalyzeItem>},
      {"DELETE", "/v1/analysis/queue", Access::Owner, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleCancelAnalysis>},
      {"GET", "/v1/items/{itemID}/matches", Access::Owner, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleItemMatches>},
      {"PUT", "/v1/items/{itemID}/match", Access::Owner, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleApplyItemMatch>},
      {"GET", "/v1/filesystem", Access::Owner, Needs::StoreVerifier, Bytes::None, on<&Server::handleFilesystem>},
      {"GET", "/v1/prefs", Access::Owner, Needs::StoreVerifier, Bytes::None, on<&PrefsRoutes::handleGetPrefs>},
      {"PATCH", "/v1/prefs", Access::Owner, Needs::StoreVerifier, Bytes::None, on<&PrefsRoutes::handlePatchPrefs>},
      {"POST", "/v1/server/unclaim", Access::Owner, Needs::StoreVerifier, Bytes::None,
       on<&UnclaimRoutes::handleUnclaim>},
      {"GET", "/v1/network", Access::Owner, Needs::StoreVerifier, Bytes::None, on<&NetworkRoutes::handleNetwork>},
      {"GET", "/v1/server/about", Access::Owner, Needs::StoreVerifier, Bytes::None, on<&Server::handleAbout>},
      {"POST", "/v1/opensubtitles/check", Access::Owner, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleOpenSubtitlesCheck>},
      {"GET", "/v1/sessions", Access::Owner, Needs::StoreVerifier, Bytes::None,
       on<&TranscoderAdminRoutes::handleAdminSessions>},
      {"GET", "/v1/transcodes", Access::Owner, Needs::StoreVerifier, Bytes::None,
       on<&TranscoderAdminRoutes::handleAdminTranscodes>},
      {"DELETE", "/v1/sessions/{sessionID}", Access::Owner, Needs::StoreVerifier, Bytes::None,
       on<&TranscoderAdminRoutes::handleAdminSessionDelete>},
      {"GET", "/v1/transcoder", Access::Owner, Needs::StoreVerifier, Bytes::None,
       on<&TranscoderAdminRoutes::handleTranscoderCapabilities>},
      {"GET", "/v1/tasks", Access::Owner, Needs::StoreVerifier, Bytes::None, on<&TaskRoutes::handleListTasks>},
      {"POST", "/v1/tasks/{name}/run", Access::Owner, Needs::StoreVerifier, Bytes::None,
       on<&TaskRoutes::handleRunTask>},
      {"DELETE", "/v1/tasks/{name}/run", Access::Owner, Needs::StoreVerifier, Bytes::None,
       on<&TaskRoutes::handleStopTask>},
      {"POST", "/v1/diagnostics/token", Access::Owner, Needs::StoreVerifier, Bytes::None,
       on<&DiagRoutes::handleDiagToken>},
      {"GET", "/v1/now-playing", Access::Owner, Needs::StoreVerifier, Bytes::None, on<&Server::handleNowPlaying>},
      {"POST", "/v1/now-playing/{npID}/command", Access::Owner, Needs::StoreVerifier, Bytes::None,
       on<&Server::handleNowPlayingCommand>},
      {"GET", "/v1/metrics", Access::Owner, Needs::StoreVerifier, Bytes::None, on<&Server::handleMetrics>},
      {"GET", "/v1/activities", Access::Owner, Needs::StoreVerifier, Bytes::None, on<&Server::handleActivities>},
      {"GET", "/v1/logs", Access::Owner, Needs::StoreVerifier, Bytes::None, on<&Server::handleLogs>},
  };
  return table;
}

}  // namespace orvo::api
