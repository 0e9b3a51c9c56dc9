#include "base/error.h"

#include <gtest/gtest.h>

#include "base/debug_str.h"

namespace qv {
namespace {

Result<int> parse_positive(int x) {
  if (x <= 0) return Error("not positive: " + std::to_string(x));
  return x;
}

Result<int> doubled(int x) {
  QV_ASSIGN_OR_RETURN(int v, parse_positive(x).context("invalid input"));
  return v * 2;
}

TEST(Error, ContextChainDisplaysOutermostFirst) {
  auto r = doubled(-1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "not positive: -1");
  auto outer = Result<int>(std::move(r).error()).context("graph build");
  EXPECT_EQ(outer.error().display(), "graph build: invalid input: not positive: -1");
  EXPECT_EQ(outer.error().context_lines(), (std::vector<std::string>{"graph build", "invalid input"}));
  EXPECT_EQ(*doubled(4), 8);
}

TEST(DebugStr, EscapesLikeItsDocumentation) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"abc", "\"abc\""},
           {"", "\"\""},
           {"a\"b\\c", "\"a\\\"b\\\\c\""},
           {"it's", "\"it's\""},
           {std::string("t\tr\rn\nz\0", 8), "\"t\\tr\\rn\\nz\\0\""},
           {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
           {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
       }) {
    EXPECT_EQ(debug_str(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace qv
