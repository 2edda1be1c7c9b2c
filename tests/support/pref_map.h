// Preferences held in a table, for tests of the services that read them.
#pragma once

#include <charconv>
#include <map>
#include <mutex>
#include <string>

#include "prefs/reader.h"

namespace orvo::testing {

// A key never set and one set to an empty string look alike to the getters: both yield def.
class PrefMap : public prefs::Reader {
 public:
  void set(const std::string& key, std::string value) {
    std::lock_guard lock(mu_);
    values_[key] = std::move(value);
  }
  bool Bool(const base::Context&, std::string_view key, bool def) const override {
    std::string v = get(key);
    // Other non-empty text, such as "yes" or "TRUE", reads as false, not as def.
    return v.empty() ? def : v == "1" || v == "true";
  }
  int64_t Int(const base::Context&, std::string_view key, int64_t def) const override {
    std::string v = get(key);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole value has to parse and fit: "12" gives 12, while "12x" stops before its end and
    // gives def.
    return v.empty() || ec != std::errc() || end != v.data() + v.size() ? def : n;
  }
  std::string Str(const base::Context&, std::string_view key, std::string_view def) const override {
    std::string v = get(key);
    return v.empty() ? std::string(def) : v;
  }

 private:
  // Returns a copy, so the text stays valid once the lock is released and another thread calls
  // set.
  std::string get(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::string(key));
    return it == values_.end() ? std::string() : it->second;
  }
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
};

}  // namespace orvo::testing
