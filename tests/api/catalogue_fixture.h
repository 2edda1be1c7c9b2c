// A served API over a catalogue filled by a real scan of generated media: a film library (an
// MP4 with a cover picture, an HDR10 Matroska film, a plain one), a show library (one show, two
// seasons) and an empty film library, with the owner, a household user, a shared user allowed
// only the films, and a shared user allowed nothing.
#pragma once

#include <boost/json/object.hpp>
#include <memory>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "media_fixtures.h"

namespace orvo::api::testing {

class Catalogue {
 public:
  // The one catalogue of the test process, served over a copy of the data folder that the first
  // process of this test binary built and scanned; its media folder is shared, so tests of it
  // change no files there.
  static Catalogue& Shared();

  // Builds and scans everything in folders of its own, serving with these queue functions;
  // error() is empty when that worked.
  explicit Catalogue(LibraryJobs jobs = {});
  const std::string& error() const { return error_; }

  APIFixture f;
  std::string mediaDir;
  int64_t films = 0, shows = 0, empty = 0;  // library ids
  // Header lines with each user's bearer token.
  std::string owner, household, sharedFilms, sharedNone;

  // The id of the item with this title (any type); 0 when there is none.
  int64_t itemID(const std::string& title);
  // GET with the headers; the body parsed as an object (empty unless the reply is JSON).
  boost::json::object getJSON(const std::string& target, const std::string& auth, int* status = nullptr);
  // The titles of a list reply's items, in order.
  static std::vector<std::string> titles(const boost::json::object& list);
  // The title of a problem reply; "" for any other reply.
  static std::string problemTitle(const listener::testing::Response& r);

 private:
  // Serves the kept catalogue in folder (or only carries error).
  Catalogue(const std::string& kept, std::string error);
  // Grants the users their libraries and makes their header lines.
  void addUsers();

  std::string error_;
};

}  // namespace orvo::api::testing
