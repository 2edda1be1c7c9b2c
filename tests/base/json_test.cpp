#include "base/json.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

using namespace orvo::base;

TEST(FormatNumber, IntegersAndShortestDecimals) {
  struct Case { double v; std::string want; };
  const Case cases[] = {{10.0, "10"}, {0.1, "0.1"}, {1.5, "1.5"}, {-3.0, "-3"}, {0.0, "0"},
                        {1e21, "1e+21"}, {1e-7, "1e-7"}, {123456789.0, "123456789"}};
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.v), c.want) << c.v;
}

TEST(WriteJSON, CanonicalFormSortsKeysWithoutHTMLEscapes) {
  boost::json::value v = {{"z", 1}, {"a", {{"y", "<&>"}, {"b", 2.5}}}, {"m", boost::json::array{1, "x\n"}}};
  EXPECT_EQ(WriteJSON(v, true), R"({"a":{"b":2.5,"y":"<&>"},"m":[1,"x\n"],"z":1})");
  EXPECT_EQ(WriteJSON(v), R"({"z":1,"a":{"y":"<&>","b":2.5},"m":[1,"x\n"]})");
  EXPECT_EQ(WriteJSON(boost::json::value("\xe2\x80\xa8")), R"("\u2028")");
}
