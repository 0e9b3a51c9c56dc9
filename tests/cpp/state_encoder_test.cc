/*
 * Tests encode(), which runs a state's describe(Encoder&) and collects the one record it describes
 * into a NamedState of (name, Value) pairs. Described lets each case supply its own description as
 * a lambda, and Inner shows a record nested as a field value. The first test checks the output
 * pairs by name and by debug text, covering sorting, overwriting, map-style writing, value
 * conversions and variant wrapping. The second test checks the exact message of each failure.
 */
#include "traversal/state_encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

// A state whose description is given per test case.
struct Described {
  // The per-case description, called once by describe.
  std::function<Status(Encoder&)> body;
  Status describe(Encoder& encoder) const { return body(encoder); }
};

struct Inner {
  std::uint64_t x = 0;
  Status describe(Encoder& encoder) const {
    // A one-field record. Used as a field value, it becomes a Struct value.
    return encoder.record([&](Object& o) { return o.field("x", x); });
  }
};

// Builds the expected result in the order the test expects encode to produce.
NamedState pairs(std::vector<std::pair<std::string, Value>> v) { return NamedState(std::move(v)); }

TEST(StateEncoder, EncodesRecordsAsSortedPairs) {
  struct Case {
    const char* name;
    std::function<Status(Encoder&)> body;
    NamedState expected;
  };
  const std::vector<Case> cases = {
      {"single u64 field",
       [](Encoder& e) -> Status { return e.record([](Object& o) -> Status { return o.field("spent", std::uint64_t{7}); }); },
       pairs({{"spent", Value::u64(7)}})},
      {"fields written b then a come out a first",
       [](Encoder& e) -> Status {
         // Fields are written b then a, and encode returns them sorted by name.
         return e.record([](Object& o) -> Status {
           QV_TRY(o.field("b", std::uint64_t{2}));
           return o.field("a", std::uint64_t{1});
         });
       },
       pairs({{"a", Value::u64(1)}, {"b", Value::u64(2)}})},
      {"a second write of a name wins",
       [](Encoder& e) -> Status {
         return e.record([](Object& o) -> Status {
           // Writing the same name again replaces the earlier value, even when the kind changes
           // from U64 to Str.
           QV_TRY(o.field("a", std::uint64_t{1}));
           return o.field("a", std::string("later"));
         });
       },
       pairs({{"a", Value::str("later")}})},
      {"names order by bytes, upper case first",
       [](Encoder& e) -> Status {
         return e.record([](Object& o) -> Status {
           QV_TRY(o.field("b", true));
           QV_TRY(o.field("B", false));
           // Names sort by raw bytes: "B" (0x42) < "b" (0x62) < 0xC3.
           return o.field("\xc3\xa9", std::int64_t{-1});  // a byte above every ASCII one
         });
       },
       pairs({{"B", Value::boolean(false)}, {"b", Value::boolean(true)}, {"\xc3\xa9", Value::i64(-1)}})},
      {"map form: keys and values handed over separately",
       [](Encoder& e) -> Status {
         return e.record([](Object& o) -> Status {
           // The key/value form: each key() is held until the next value(). An empty optional
           // becomes Null.
           QV_TRY(o.key("z"));
           QV_TRY(o.value(2.5));
           QV_TRY(o.key("y"));
           return o.value(std::optional<std::uint64_t>());
         });
       },
       pairs({{"y", Value::null()}, {"z", Value::f64(2.5)}})},
      {"other kinds map onto values",
       [](Encoder& e) -> Status {
         return e.record([](Object& o) -> Status {
           // A vector of int32 becomes a List of I64, Inner becomes a Struct, a filled optional
           // becomes its plain value, and a Value is passed through unchanged.
           QV_TRY(o.field("list", std::vector<std::int32_t>{1, -2}));
           QV_TRY(o.field("nested", Inner{5}));
           QV_TRY(o.field("some", std::optional<std::string>("s")));
           return o.field("value", Value::u64(3));
         });
       },
       pairs({{"list", Value::list({Value::i64(1), Value::i64(-2)})},
              {"nested", Value::struct_({{"x", Value::u64(5)}})},
              {"some", Value::str("s")},
              {"value", Value::u64(3)}})},
      {"a variant record is wrapped in its name",
       [](Encoder& e) -> Status {
         // A variant becomes a single pair, named after the variant, whose value is a Struct of
         // its fields.
         return e.variant("Walking", [](Object& o) -> Status { return o.field("steps", std::uint64_t{3}); });
       },
       pairs({{"Walking", Value::struct_({{"steps", Value::u64(3)}})}})},
      {"a record without fields",
       [](Encoder& e) -> Status { return e.record([](Object&) { return ok_status(); }); }, pairs({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Values are compared by debug() text, so a kind difference such as I64 versus U64 fails the
    // check even when the numbers match.
    Result<NamedState> encoded = encode(Described{c.body});
    ASSERT_TRUE(encoded.ok()) << encoded.error().display();
    ASSERT_EQ(encoded->size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ((*encoded)[i].first, c.expected[i].first);
      EXPECT_EQ((*encoded)[i].second.debug(), c.expected[i].second.debug());
    }
  }
}

TEST(StateEncoder, Failures) {
  struct Case {
    const char* name;
    std::function<Status(Encoder&)> body;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a bare number", [](Encoder& e) -> Status { return e.u64(7); }, "kernel state must serialize as an object"},
      {"a list", [](Encoder& e) -> Status { return e.value(std::vector<std::uint64_t>{1}); },
       "kernel state must serialize as an object"},
      {"nothing at all", [](Encoder&) { return ok_status(); }, "state described no value"},
      {"two values",
       [](Encoder& e) -> Status {
         // A second top-level value after a complete record is an error.
         QV_TRY(e.record([](Object&) { return ok_status(); }));
         return e.u64(1);
       },
       "state described more than one value"},
      {"a map value without key",
       [](Encoder& e) -> Status { return e.record([](Object& o) -> Status { return o.value(1); }); },
       "map value written without a key"},
      {"a state's own error",
       [](Encoder& e) -> Status { return e.record([](Object&) -> Status { return Error("bad field"); }); },
       "bad field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<NamedState> encoded = encode(Described{c.body});
    ASSERT_FALSE(encoded.ok());
    EXPECT_EQ(encoded.error().display(), c.message);
  }
}

}  // namespace
}  // namespace qv
