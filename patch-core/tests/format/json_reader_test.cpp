// The strict reader used from outside the format library: a caller's own record, read with
// run_reader, gets the same texts and positions as the build records.

#include "format/json_reader.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corbelwick {
namespace {

struct Settings {
  std::string store;
  std::uint64_t workers = 0;
  bool quiet = false;
  std::optional<std::string> display;
};

// Ties each field name to the function that stores its value. The order of the table is also the
// order of the elements in the array form. The final true on display lets an object leave it out,
// while a missing quiet is an error.
void read_settings(json::Reader& r, Settings& out) {
  static const std::array<json::Field<Settings>, 4> fields{{
      {"store", [](json::Reader& rr, Settings& o) { json::read_string_field(rr, o.store); }},
      {"workers", [](json::Reader& rr, Settings& o) { json::read_u64_field(rr, o.workers); }},
      {"quiet", [](json::Reader& rr, Settings& o) { json::read_bool_field(rr, o.quiet); }},
      {"display", [](json::Reader& rr, Settings& o) { json::read_optional_string_field(rr, o.display); },
       true},
  }};
  // Both descriptions end up in error texts: the first when the value is neither object nor array,
  // the second when an array has the wrong length.
  json::read_record(r, out, "struct Settings", "struct Settings with 4 elements", fields);
}

std::expected<Settings, std::string> parse(std::string_view text) {
  return json::run_reader<Settings>(text, read_settings);
}

TEST(JsonReaderOutside, ACallersRecordReadsInBothForms) {
  // The keys come in another order than the table, and the unknown key with its nested value is
  // skipped.
  auto object = parse(R"({"workers":4,"store":"https://s","quiet":true,"extra":[1,{"a":null}]})");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->store, "https://s");
  EXPECT_EQ(object->workers, 4u);
  EXPECT_TRUE(object->quiet);
  EXPECT_FALSE(object->display);

  // Values are matched by position, so the fourth one becomes display.
  auto array = parse(R"(["f", 1, false, "second"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->store, "f");
  EXPECT_EQ(array->display, "second");
}

TEST(JsonReaderOutside, FailuresAreTextsWithTheirPlace) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Columns count from 1 and point at the last character read. In the first case that is the
  // closing brace, the 25th character, since only there is quiet known to be missing. In the last
  // case a complete record is still refused because of the x after it.
  const Case cases[] = {
      {R"({"store":"s","workers":1})", "missing field `quiet` at line 1 column 25"},
      {R"({"store":"s","store":"t"})", "duplicate field `store` at line 1 column 20"},
      {R"({"store":"s","workers":-1,"quiet":true})", "invalid value: integer `-1`, expected u64 at line 1 column 25"},
      {R"({"store":true})", "invalid type: boolean `true`, expected a string at line 1 column 13"},
      {R"(["s",1])", "invalid length 2, expected struct Settings with 4 elements at line 1 column 7"},
      {R"("s")", "invalid type: string \"s\", expected struct Settings at line 1 column 3"},
      {"{\"store\":\"s\",\"workers\":1,\"quiet\":true}\n x", "trailing characters at line 2 column 2"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace corbelwick
