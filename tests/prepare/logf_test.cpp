/*
 * Checks how log lines are put together and where they end up. One test gives the static formatter
 * ready-made arguments; the other calls Logf objects, which take strings, literals and numbers,
 * format them and pass the finished line to a sink. Without a sink, Logf reports itself as not
 * enabled.
 */
#include <gtest/gtest.h>

#include "stick/backend.h"

namespace {

using stick::Logf;

TEST(Logf, FormatsEachVerb) {
  struct Case {
    std::string format;
    std::vector<Logf::Arg> args;
    std::string line;
  };
  const Case cases[] = {
      {"Copied %d files (%s)", {{"212", true}, {"3.8 MB"}}, "Copied 212 files (3.8 MB)"},
      {"unknown mode %q", {{"Fre\"sh\\"}}, R"(unknown mode "Fre\"sh\\")"},
      {"Could not eject automatically: %v", {{"it failed"}}, "Could not eject automatically: it failed"},
      {"100%% done", {}, "100% done"},
      {"no values", {}, "no values"},
      {"%s and %s", {{"one"}}, "one and %!s(MISSING)"},
      {"ends in %", {}, "ends in %"},
      {"%q", {{"line\nbreak"}}, R"("line\nbreak")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    std::string line;
    // The length of a braced argument list is fixed in the source, so each count has its own call.
    // The last branch passes exactly two: a case with three would lose its third.
    switch (c.args.size()) {
      case 0: line = Logf::formatLine(c.format, {}); break;
      case 1: line = Logf::formatLine(c.format, {c.args[0]}); break;
      default: line = Logf::formatLine(c.format, {c.args[0], c.args[1]}); break;
    }
    EXPECT_EQ(line, c.line);
  }
}

TEST(Logf, HandsFormattedLinesToItsSinkOnly) {
  std::vector<std::string> lines;
  const Logf logf([&](const std::string& l) { lines.push_back(l); });
  logf("Erasing %s (%s, %s) and creating %s + %s", std::string("Flash"), "16.0 GB", std::string_view("dev"),
       "WRENBOOT", "WREN");
  logf("Copied %d files", std::size_t{3});
  EXPECT_EQ(lines, (std::vector<std::string>{"Erasing Flash (16.0 GB, dev) and creating WRENBOOT + WREN",
                                             "Copied 3 files"}));
  EXPECT_TRUE(logf.enabled());
  EXPECT_FALSE(Logf().enabled());
  EXPECT_FALSE(Logf(stick::LogFn{}).enabled());
}

}  // namespace
