/*
 * Fixes the text of a log line byte for byte: the word for the level, the head with time,
 * component and request tag, and the order and quoting of the attributes. Most cases go through
 * line(), which wraps its arguments in a record with a fixed time and returns what AppendLine adds
 * to an empty buffer. The others call AppendLine without a record, to look at the time alone, or
 * AppendAttr for a single attribute.
 */
#include "logbuf/line.h"

#include <gtest/gtest.h>

#include "logbuf/level.h"

namespace orvo::logbuf {
namespace {

using base::Attr;
using base::Value;

const Value::Time at{std::chrono::milliseconds(1772874303042)};  // 2026-03-07 09:05:03.042 UTC
// The text of the time above, in UTC and with its closing blank. The two must change together, as
// nearly every expected line starts with it.
const std::string head = "Mar 07, 2026 09:05:03.042 ";

// Component and request id are passed apart from the attributes, as the head needs them. Keys in
// handlerAttrs are given in full, such as "g.err", while prefix goes before the keys of the
// record: "g." turns k into g.k.
std::string line(std::string_view component, int level, std::string_view req, std::string_view msg,
                 std::vector<Attr> recordAttrs, std::vector<Attr> handlerAttrs = {}, std::string_view prefix = "") {
  base::LogRecord r{at, level, std::string(msg), std::move(recordAttrs)};
  std::string buf;
  AppendLine(buf, at, component, level, req, msg, handlerAttrs, prefix, &r);
  return buf;
}

// A level between two named ones takes the word of the lower: -6 is still VERBOSE, -1 DEBUG, 3
// INFO and 5 WARN. Below -8 and above 8 the outermost words go on.
TEST(LogbufLevel, WordsByRange) {
  struct C {
    int level;
    std::string_view upper, lower;
  } cases[] = {{-9, "VERBOSE", "verbose"}, {-8, "VERBOSE", "verbose"}, {-6, "VERBOSE", "verbose"},
               {-4, "DEBUG", "debug"},     {-1, "DEBUG", "debug"},     {0, "INFO", "info"},
               {3, "INFO", "info"},        {4, "WARN", "warn"},        {5, "WARN", "warn"},
               {8, "ERROR", "error"},      {12, "ERROR", "error"}};
  for (const auto& c : cases) {
    EXPECT_EQ(LevelUpper(c.level), c.upper) << c.level;
    EXPECT_EQ(LevelName(c.level), c.lower) << c.level;
  }
}

// Only a number under the bare key "level" is turned into a word. The same key inside a group, or
// another key, belongs to the caller and keeps its value.
TEST(LogbufLevel, ReplaceLevelRewritesOnlyTopLevelNumericLevel) {
  EXPECT_EQ(ReplaceLevel({}, Attr("level", -8)).value.Text(), "VERBOSE");
  EXPECT_EQ(ReplaceLevel({}, Attr("level", 5)).value.Text(), "WARN");
  EXPECT_EQ(ReplaceLevel({"g"}, Attr("level", -8)).value.Text(), "-8");
  EXPECT_EQ(ReplaceLevel({}, Attr("lvl", -8)).value.Text(), "-8");
  EXPECT_EQ(ReplaceLevel({}, Attr("level", "INFO")).value.Text(), "INFO");
}

TEST(LogbufLevel, FileName) { EXPECT_EQ(FileName("scanner"), "orvo-scanner.log"); }

TEST(LogbufLine, ByteForByte) {
  const Value::Time t1{std::chrono::seconds(1772874303)};
  // Top-level err and error wait until the end, the handler's before the record's: handler err=h,
  // a=1 and record b=2, err=rec come out as a=1 b=2 err=h err=rec. A block goes below the line,
  // indented and without its blank lines. Attributes with an empty key are dropped, and component
  // and req are left out, since the head shows them.
  struct C {
    std::string name, got, want;
  } cases[] = {
      {"typical", line("scanner", 4, "1a", "Probe failed", {Attr("path", "/media/a.mkv"), Attr("err", "EOF")}),
       head + "[scanner] WARN - [Req#1a] Probe failed path=/media/a.mkv err=EOF\n"},
      {"verbose word", line("server", -6, "", "m", {}), head + "[server] VERBOSE - m\n"},
      {"warn word", line("server", 5, "", "m", {}), head + "[server] WARN - m\n"},
      {"error word", line("server", 12, "", "m", {}), head + "[server] ERROR - m\n"},
      {"empty component", line("", 0, "", "m", {}), head + "[server] INFO - m\n"},
      {"unknown component", line("plugin", 0, "", "m", {}), head + "[plugin] INFO - m\n"},
      {"message on one line", line("server", 0, "", "a\nb\rc", {}), head + "[server] INFO - a\\nb\\rc\n"},
      {"breaks at the ends and together", line("server", 0, "", "\r\nx\n\n", {}),
       head + "[server] INFO - \\r\\nx\\n\\n\n"},
      {"quoting",
       line("server", 0, "", "q",
            {Attr("empty", ""), Attr("blank", "a b"), Attr("utf8", "Ümläut"), Attr("eq", "a=b"),
             Attr("dq", "say \"hi\""),
             Attr("ctl",
                  "a\x01"
                  "b"),
             Attr("tab", "a\tb"), Attr("del", "\x7f"), Attr("bad", "\xff"), Attr("", "dropped")}),
       head + "[server] INFO - q empty=\"\" blank=\"a b\" utf8=Ümläut eq=\"a=b\" dq=\"say \\\"hi\\\"\" ctl=\"a\\x01b\" "
              "tab=\"a\\tb\" del=\"\\x7f\" bad=\xff\n"},
      {"errors last", line("server", 8, "", "m", {Attr("err", "e1"), Attr("path", "/p"), Attr("error", "e2")}),
       head + "[server] ERROR - m path=/p err=e1 error=e2\n"},
      {"block", line("server", 0, "", "m", {Attr("block", "x\n\ny\n"), Attr("k", 1)}),
       head + "[server] INFO - m k=1\n    x\n    y\n"},
      {"group", line("server", 0, "", "m", {Attr("g", base::Group{Attr("a", 1), Attr("b", true)})}),
       head + "[server] INFO - m g.a=1 g.b=true\n"},
      {"values", line("server", 0, "", "m", {Attr("t", t1), Attr("d", std::chrono::milliseconds(1500)), Attr("n", -3)}),
       head + "[server] INFO - m t=2026-03-07T09:05:03Z d=1.5s n=-3\n"},
      {"lazy", line("server", 0, "", "m", {Attr("l", Value::OfLazy([] { return Value("computed"); }))}),
       head + "[server] INFO - m l=computed\n"},
      {"head keys not written", line("matcher", 0, "2f", "m", {Attr("req", "2f"), Attr("component", "matcher")}),
       head + "[matcher] INFO - [Req#2f] m\n"},
      {"special keys inside a group are ordinary",
       line("server", 0, "", "m", {Attr("err", "e"), Attr("req", "r"), Attr("k", "v")}, {}, "g."),
       head + "[server] INFO - m g.err=e g.req=r g.k=v\n"},
      {"handler attributes first",
       line("server", 0, "", "m", {Attr("b", 2), Attr("err", "rec")},
            {Attr("err", "h"), Attr("a", 1), Attr("component", "x"), Attr("g.err", "ge")}),
       head + "[server] INFO - m a=1 g.err=ge b=2 err=h err=rec\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(LogbufLine, ZeroTimeMeansNow) {
  std::string buf;
  AppendLine(buf, Value::Time{}, "server", 0, "", "m", {}, "", nullptr);
  EXPECT_EQ(buf.find("Jan 01, 1970"), std::string::npos);
  EXPECT_TRUE(buf.ends_with(" [server] INFO - m\n")) << buf;
  // The current time cannot be known here, but its width can: every time takes as many characters
  // as the one in head.
  EXPECT_EQ(buf.size(), head.size() + std::string("[server] INFO - m\n").size());
}

// Lines of one thread whose times go forward, back and across seconds, days and years each get
// their own time: no second's text outlives it.
TEST(LogbufLine, TimeOfEachLine) {
  struct Case {
    int64_t ms;
    std::string_view want;
  } cases[] = {
      {1772874303042, "Mar 07, 2026 09:05:03.042"},
      {1772874303999, "Mar 07, 2026 09:05:03.999"},
      {1772874304000, "Mar 07, 2026 09:05:04.000"},
      {1772874303001, "Mar 07, 2026 09:05:03.001"},
      {1798761599999, "Dec 31, 2026 23:59:59.999"},
      {1798761600000, "Jan 01, 2027 00:00:00.000"},
      {-1, "Dec 31, 1969 23:59:59.999"},
      {999, "Jan 01, 1970 00:00:00.999"},
  };
  // The order of the cases matters, since each line follows one of another second or millisecond
  // on the same thread. -1 has to round down, to second -1 plus 999 ms; cutting towards zero would
  // land in 1970.
  for (const auto& c : cases) {
    std::string buf;
    AppendLine(buf, Value::Time{std::chrono::milliseconds(c.ms)}, "server", 0, "", "m", {}, "", nullptr);
    EXPECT_EQ(buf, std::string(c.want) + " [server] INFO - m\n") << c.ms;
  }
}

TEST(LogbufLine, AppendAttr) {
  std::string buf;
  AppendAttr(buf, "k", Value("v w"));
  AppendAttr(buf, "", Value("x"));
  AppendAttr(buf, "", Value(base::Group{Attr("m", 1)}));
  // The plain value without a key has vanished, while the group without a key put its member in
  // directly, with no prefix.
  EXPECT_EQ(buf, " k=\"v w\" m=1");
}

}  // namespace
}  // namespace orvo::logbuf
