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

// Every route of the API in one table: method, path, who may call it, how its bytes are counted, its handler in the
// group that owns it, and the check of its path parameters that answers before the access check.
const std::vector<Server::Route>& Server::routeTable() {
  static const std::vector<Route> table{
      {"GET", "/", Access::Public, Bytes::None, on<&SetupPageRoutes::handleRoot>},
      {"GET", "/healthz", Access::Public, Bytes::None, on<&Server::handleHealthz>},
      {"GET", "/v1/server", Access::Public, Bytes::None, on<&Server::handleServerIdentity>},
      {"GET", "/setup", Access::Public, Bytes::None, on<&SetupPageRoutes::handleSetupPage>},
      {"GET", "/setup/fonts/{file}", Access::Public, Bytes::None, on<&SetupPageRoutes::handleSetupFont>},
      {"GET", "/v1/setup/status", Access::Setup, Bytes::None, on<&SetupRoutes::handleSetupStatus>},
      {"POST", "/v1/setup/claim/start", Access::Setup, Bytes::None, on<&SetupRoutes::handleSetupClaimStart>},
      {"POST", "/v1/setup/claim", Access::Setup, Bytes::None, on<&SetupRoutes::handleSetupClaim>},
      {"POST", "/v1/setup/owner-token", Access::Setup, Bytes::None, on<&SetupRoutes::handleSetupOwnerToken>},
      {"GET", "/v1/parts/{partID}/file", Access::TokenPart, Bytes::PartKey, on<&PlaybackRoutes::handlePartFile>},
      {"HEAD", "/v1/parts/{partID}/file", Access::TokenPart, Bytes::PartKey, on<&PlaybackRoutes::handlePartFile>},
      {"GET", "/v1/items/{itemID}/images/{kind}", Access::TokenAssets, Bytes::Totals,
       on<&CatalogueRoutes::handleItemImage>, &CatalogueRoutes::itemImagePath},
      {"HEAD", "/v1/items/{itemID}/images/{kind}", Access::TokenAssets, Bytes::Totals,
       on<&CatalogueRoutes::handleItemImage>, &CatalogueRoutes::itemImagePath},
      {"POST", "/v1/auth/local-token", Access::BodyToken, Bytes::None, on<&Server::handleLocalToken>},
      {"GET", "/v1/events", Access::Socket, Bytes::None, on<&EventsRoutes::handleEvents>},
      {"GET", "/v1/diagnostics/logs", Access::TokenDiag, Bytes::None, on<&DiagRoutes::handleDiagLogs>},
      {"GET", "/v1/diagnostics/database", Access::TokenDiag, Bytes::None, on<&DiagRoutes::handleDiagDatabase>},
      {"GET", "/v1/playback/sessions/{sessionID}/master.m3u8", Access::TokenSession, Bytes::None,
       on<&HlsRoutes::handleSessionMaster>},
      {"GET", "/v1/playback/sessions/{sessionID}/{variant}/index.m3u8", Access::TokenSession, Bytes::None,
       on<&HlsRoutes::handleSessionVariant>},
      {"GET", "/v1/playback/sessions/{sessionID}/{variant}/{file}", Access::TokenSession, Bytes::SessionKey,
       on<&HlsRoutes::handleSessionFile>},
      {"GET", "/v1/parts/{partID}/subtitles/{streamIndex}.vtt", Access::TokenPart, Bytes::Totals,
       on<&SubtitleVTTRoutes::handlePartSubtitle>, &SubtitleVTTRoutes::subtitlePath},
      {"HEAD", "/v1/parts/{partID}/subtitles/{streamIndex}.vtt", Access::TokenPart, Bytes::Totals,
       on<&SubtitleVTTRoutes::handlePartSubtitle>, &SubtitleVTTRoutes::subtitlePath},
      {"GET", "/v1/parts/{partID}/previews/{tile}.jpg", Access::TokenPartOrAssets, Bytes::Totals,
       on<&AnalysisImageRoutes::handlePreviewTile>, &AnalysisImageRoutes::previewTilePath},
      {"HEAD", "/v1/parts/{partID}/previews/{tile}.jpg", Access::TokenPartOrAssets, Bytes::Totals,
       on<&AnalysisImageRoutes::handlePreviewTile>, &AnalysisImageRoutes::previewTilePath},
      {"GET", "/v1/parts/{partID}/chapters/{index}/thumb", Access::TokenPartOrAssets, Bytes::Totals,
       on<&AnalysisImageRoutes::handleChapterThumb>, &AnalysisImageRoutes::chapterThumbPath},
      {"HEAD", "/v1/parts/{partID}/chapters/{index}/thumb", Access::TokenPartOrAssets, Bytes::Totals,
       on<&AnalysisImageRoutes::handleChapterThumb>, &AnalysisImageRoutes::chapterThumbPath},
      {"GET", "/v1/parts/{partID}/analysis", Access::Bearer, Bytes::None, on<&AnalysisRoutes::handlePartAnalysis>},
      {"GET", "/v1/libraries", Access::Bearer, Bytes::None, on<&CatalogueRoutes::handleListLibraries>},
      {"GET", "/v1/libraries/{libraryID}", Access::Bearer, Bytes::None, on<&LibraryRoutes::handleGetLibrary>},
      {"GET", "/v1/libraries/{libraryID}/items", Access::Bearer, Bytes::None, on<&CatalogueRoutes::handleLibraryItems>},
      {"GET", "/v1/libraries/{libraryID}/items/letters", Access::Bearer, Bytes::None,
       on<&CatalogueRoutes::handleLibraryItemLetters>},
      {"GET", "/v1/libraries/{libraryID}/facets", Access::Bearer, Bytes::None,
       on<&CatalogueRoutes::handleLibraryFacets>},
      {"GET", "/v1/items/lookup", Access::Bearer, Bytes::None, on<&CatalogueRoutes::handleItemLookup>},
      {"GET", "/v1/items/{itemID}", Access::Bearer, Bytes::None, on<&CatalogueRoutes::handleItem>},
      {"GET", "/v1/items/{itemID}/children", Access::Bearer, Bytes::None, on<&CatalogueRoutes::handleItemChildren>},
      {"GET", "/v1/items/{itemID}/next-up", Access::Bearer, Bytes::None, on<&CatalogueRoutes::handleItemNextUp>},
      {"GET", "/v1/hubs/home", Access::Bearer, Bytes::None, on<&CatalogueRoutes::handleHomeHubs>},
      {"GET", "/v1/search", Access::Bearer, Bytes::None, on<&CatalogueRoutes::handleSearch>},
      {"GET", "/v1/providers", Access::Bearer, Bytes::None, on<&CatalogueRoutes::handleListProviders>},
      {"POST", "/v1/playback/decisions", Access::Bearer, Bytes::None, on<&PlaybackRoutes::handleDecision>},
      {"POST", "/v1/auth/asset-token", Access::Bearer, Bytes::None, on<&Server::handleAssetToken>},
      {"POST", "/v1/playback/sessions", Access::Bearer, Bytes::None, on<&HlsRoutes::handleSessionCreate>},
      {"DELETE", "/v1/playback/sessions/{sessionID}", Access::Bearer, Bytes::None, on<&HlsRoutes::handleSessionDelete>},
      {"POST", "/v1/timeline", Access::Bearer, Bytes::None, on<&ProgressRoutes::handleTimeline>},
      {"POST", "/v1/items/{itemID}/scrobble", Access::Bearer, Bytes::None, on<&ProgressRoutes::handleMarkWatched>},
      {"POST", "/v1/items/{itemID}/unscrobble", Access::Bearer, Bytes::None, on<&ProgressRoutes::handleMarkUnwatched>},
      {"PUT", "/v1/items/{itemID}/rating", Access::Bearer, Bytes::None, on<&ProgressRoutes::handleRating>},
      {"PUT", "/v1/items/{itemID}/streams", Access::Bearer, Bytes::None, on<&ProgressRoutes::handleStreamSelection>},
      {"POST", "/v1/grants/refresh", Access::Bearer, Bytes::None, on<&Server::handleGrantsRefresh>},
      {"GET", "/v1/items/{itemID}/subtitles/search", Access::Bearer, Bytes::None,
       on<&SubtitleRoutes::handleSubtitleSearch>},
      {"POST", "/v1/items/{itemID}/subtitles", Access::Bearer, Bytes::None,
       on<&SubtitleRoutes::handleSubtitleDownload>},
      {"DELETE", "/v1/items/{itemID}/subtitles/{streamIndex}", Access::Bearer, Bytes::None,
       on<&SubtitleRoutes::handleSubtitleDelete>},
      {"POST", "/v1/libraries", Access::Owner, Bytes::None, on<&LibraryRoutes::handleCreateLibrary>},
      {"GET", "/v1/libraries/watch", Access::Owner, Bytes::None, on<&LibraryRoutes::handleLibraryWatch>},
      {"POST", "/v1/libraries/scan", Access::Owner, Bytes::None, on<&LibraryRoutes::handleScanAll>},
      {"PATCH", "/v1/libraries/{libraryID}", Access::Owner, Bytes::None, on<&LibraryRoutes::handlePatchLibrary>},
      {"DELETE", "/v1/libraries/{libraryID}", Access::Owner, Bytes::None, on<&LibraryRoutes::handleDeleteLibrary>},
      {"POST", "/v1/libraries/{libraryID}/scan", Access::Owner, Bytes::None, on<&LibraryRoutes::handleScan>},
      {"POST", "/v1/libraries/{libraryID}/refresh", Access::Owner, Bytes::None,
       on<&LibraryRoutes::handleRefreshLibrary>},
      {"DELETE", "/v1/libraries/{libraryID}/scan", Access::Owner, Bytes::None, on<&LibraryRoutes::handleCancelScan>},
      {"DELETE", "/v1/libraries/{libraryID}/refresh", Access::Owner, Bytes::None,
       on<&LibraryRoutes::handleCancelRefreshLibrary>},
      {"DELETE", "/v1/libraries/{libraryID}/trash", Access::Owner, Bytes::None, on<&LibraryRoutes::handleEmptyTrash>},
      {"DELETE", "/v1/items/{itemID}/parts/{partID}", Access::Owner, Bytes::None,
       on<&ItemAdminRoutes::handleDeleteItemPart>},
      {"POST", "/v1/items/{itemID}/refresh", Access::Owner, Bytes::None, on<&ItemAdminRoutes::handleRefreshItem>},
      {"DELETE", "/v1/items/{itemID}/refresh", Access::Owner, Bytes::None,
       on<&ItemAdminRoutes::handleCancelRefreshItem>},
      {"POST", "/v1/items/{itemID}/analyze", Access::Owner, Bytes::None, on<&AnalysisRoutes::handleAnalyzeItem>},
      {"DELETE", "/v1/analysis/queue", Access::Owner, Bytes::None, on<&AnalysisRoutes::handleCancelAnalysis>},
      {"GET", "/v1/items/{itemID}/matches", Access::Owner, Bytes::None, on<&ItemAdminRoutes::handleItemMatches>},
      {"PUT", "/v1/items/{itemID}/match", Access::Owner, Bytes::None, on<&ItemAdminRoutes::handleApplyItemMatch>},
      {"GET", "/v1/filesystem", Access::Owner, Bytes::None, on<&LibraryRoutes::handleFilesystem>},
      {"GET", "/v1/prefs", Access::Owner, Bytes::None, on<&PrefsRoutes::handleGetPrefs>},
      {"PATCH", "/v1/prefs", Access::Owner, Bytes::None, on<&PrefsRoutes::handlePatchPrefs>},
      {"POST", "/v1/server/unclaim", Access::Owner, Bytes::None, on<&UnclaimRoutes::handleUnclaim>},
      {"GET", "/v1/network", Access::Owner, Bytes::None, on<&NetworkRoutes::handleNetwork>},
      {"GET", "/v1/server/about", Access::Owner, Bytes::None, on<&Server::handleAbout>},
      {"POST", "/v1/opensubtitles/check", Access::Owner, Bytes::None, on<&SubtitleRoutes::handleOpenSubtitlesCheck>},
      {"GET", "/v1/sessions", Access::Owner, Bytes::None, on<&TranscoderAdminRoutes::handleAdminSessions>},
      {"GET", "/v1/transcodes", Access::Owner, Bytes::None, on<&TranscoderAdminRoutes::handleAdminTranscodes>},
      {"DELETE", "/v1/sessions/{sessionID}", Access::Owner, Bytes::None,
       on<&TranscoderAdminRoutes::handleAdminSessionDelete>},
      {"GET", "/v1/transcoder", Access::Owner, Bytes::None, on<&TranscoderAdminRoutes::handleTranscoderCapabilities>},
      {"GET", "/v1/tasks", Access::Owner, Bytes::None, on<&TaskRoutes::handleListTasks>},
      {"POST", "/v1/tasks/{name}/run", Access::Owner, Bytes::None, on<&TaskRoutes::handleRunTask>},
      {"DELETE", "/v1/tasks/{name}/run", Access::Owner, Bytes::None, on<&TaskRoutes::handleStopTask>},
      {"POST", "/v1/diagnostics/token", Access::Owner, Bytes::None, on<&DiagRoutes::handleDiagToken>},
      {"GET", "/v1/now-playing", Access::Owner, Bytes::None, on<&DashboardRoutes::handleNowPlaying>},
      {"POST", "/v1/now-playing/{npID}/command", Access::Owner, Bytes::None,
       on<&DashboardRoutes::handleNowPlayingCommand>},
      {"GET", "/v1/metrics", Access::Owner, Bytes::None, on<&DashboardRoutes::handleMetrics>},
      {"GET", "/v1/activities", Access::Owner, Bytes::None, on<&DashboardRoutes::handleActivities>},
      {"GET", "/v1/logs", Access::Owner, Bytes::None, on<&DashboardRoutes::handleLogs>},
  };
  return table;
}

}  // namespace orvo::api
