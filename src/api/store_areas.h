// The store as the routes see it: one pointer per area, all into the one Store the server is
// built with (all null without one), so a route file includes only the area headers it calls.
#pragma once

namespace orvo::store {
class Store;
class CatalogueReads;
class CatalogueWrites;
class UserStateStore;
class AnalysisStore;
class MetadataStore;
class ServerStateStore;
class HousekeepingStore;
}  // namespace orvo::store

namespace orvo::api {

struct StoreAreas {
  store::CatalogueReads* reads = nullptr;
  store::CatalogueWrites* writes = nullptr;
  store::UserStateStore* userState = nullptr;
  store::AnalysisStore* analysis = nullptr;
  store::MetadataStore* metadata = nullptr;
  store::ServerStateStore* serverState = nullptr;
  store::HousekeepingStore* housekeeping = nullptr;

  // Whether the server has a store.
  explicit operator bool() const { return reads != nullptr; }
};

// The areas of st; all null when st is.
StoreAreas AreasOf(store::Store* st);

}  // namespace orvo::api
