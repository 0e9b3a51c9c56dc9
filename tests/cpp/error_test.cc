/*
 * Tests the error types. Context layers stack on a failing Result or Status, and an error keeps
 * its kind through copies and moves. Arrow status codes map onto kinds while keeping the raw code.
 * debug_str quotes and escapes strings.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "arrow/arrow_status.h"
#include "base/debug_str.h"

namespace qv {
namespace {

Result<int> parse_positive(int x) {
  if (x <= 0) return Error("not positive: " + std::to_string(x));
  return x;
}

Result<int> doubled(int x) {
  // The context is added only on failure; a success passes the value straight through.
  QV_ASSIGN_OR_RETURN(int v, parse_positive(x).context("invalid input"));
  return v * 2;
}

TEST(Error, ContextChainDisplaysOutermostFirst) {
  auto r = doubled(-1);
  ASSERT_FALSE(r.ok());
  // message() is the innermost text, without any context.
  EXPECT_EQ(r.error().message(), "not positive: -1");
  auto outer = Result<int>(std::move(r).error()).context("graph build");
  EXPECT_EQ(outer.error().display(), "graph build: invalid input: not positive: -1");
  // The context lines run from the outermost layer inward and leave out the message itself.
  EXPECT_EQ(outer.error().context_lines(), (std::vector<std::string>{"graph build", "invalid input"}));
  EXPECT_EQ(*doubled(4), 8);
}

TEST(Error, KindSurvivesContextCopyAndMove) {
  Status failed = Status(Error("no such file", ErrorKind::Io)).context("failed to open x");
  ASSERT_FALSE(failed.ok());
  const Error copy = failed.error();
  EXPECT_EQ(copy.kind(), ErrorKind::Io);
  EXPECT_EQ(copy.display(), "failed to open x: no such file");
  EXPECT_FALSE(copy.arrow_code().has_value());
  Result<int> moved(std::move(failed).error());
  EXPECT_EQ(moved.error().kind(), ErrorKind::Io);
  // An error made without a kind counts as InvalidArgument.
  EXPECT_EQ(Error("plain").kind(), ErrorKind::InvalidArgument);
  const Status fine = ok_status();
  const Status fine_copy = fine;  // NOLINT: copying a successful Status is valid
  EXPECT_TRUE(fine_copy.ok());
  // A successful Status and a failed Result<int> stay small: the payload lives behind a pointer.
  static_assert(sizeof(Status) == sizeof(void*));
  static_assert(sizeof(Result<int>) <= 2 * sizeof(void*));
}

TEST(Error, FromArrowKeepsTheCodeAndChoosesTheKind) {
  // Both TypeError and Invalid become InvalidArgument, and UnknownError becomes Internal.
  const std::vector<std::pair<arrow::Status, ErrorKind>> cases = {
      {arrow::Status::OutOfMemory("oom"), ErrorKind::OutOfMemory},
      {arrow::Status::IOError("io"), ErrorKind::Io},
      {arrow::Status::KeyError("key"), ErrorKind::MissingKey},
      {arrow::Status::TypeError("type"), ErrorKind::InvalidArgument},
      {arrow::Status::Invalid("invalid"), ErrorKind::InvalidArgument},
      {arrow::Status::UnknownError("unknown"), ErrorKind::Internal},
  };
  for (const auto& [status, kind] : cases) {
    const Error error = from_arrow(status);
    EXPECT_EQ(error.kind(), kind) << status.ToString();
    EXPECT_EQ(error.message(), status.message());
    // The raw Arrow code is kept as an 8-bit number next to the chosen kind.
    EXPECT_EQ(error.arrow_code(), static_cast<std::int8_t>(status.code()));
  }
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
