// The library wire form of the library routes and the library list, and the provider ids of a
// stored provider chain.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "store/library.h"

namespace orvo::api {

// The provider id of each chain entry that has one; never empty ("tmdb" when none has).
std::vector<std::string> providersOf(const std::vector<std::string>& chain);

// The library object; withLocations adds its folders (the owner's view).
boost::json::object libraryJSON(const store::Library& lib, bool withLocations);

}  // namespace orvo::api
