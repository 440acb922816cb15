/*
 * Checks how a Choice is read from and written to JSON. parse_choice runs over a table of texts,
 * read_choice serves as a field reader within a larger record, and the output of choice_to_json is
 * read back through parse_choice. The reader accepts an object or a four-element array and judges
 * form and number range only; whether a screen or size exists is not its concern, so `[0, 0]` and
 * index -1 pass.
 */
#include "display/choice.hpp"
#include "printers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corbelwick::launcher {
namespace {

// The result that several accepted spellings below must come to.
const Choice kWindowed{"id", 0, DisplayMode::Windowed, {1280, 720}};

struct ReadCase {
  std::string text;
  std::optional<Choice> want;  // none: invalid as a whole
  std::string error;           // a part of the reader's text when invalid
};

// An object needs its four keys, each once and in exact case: `ScreenId` is skipped as an unknown
// key, so the fault reported is that `screenId` is missing. An array goes by position and needs
// exactly four elements.
TEST(ChoiceReadTest, AcceptsExactlyTheDocumentedForms) {
  // The index takes the 32-bit signed range and the sizes the 32-bit unsigned one: 2147483648 is
  // one too many for the index, while 4294967295 is still a size and 4294967296 is not. A whole
  // number written as `1.0` is refused too. The last two texts hold a UTF-8 byte order mark and a
  // byte that is not UTF-8.
  const ReadCase cases[] = {
      // Object form: any order, unknown keys skipped with their values.
      {R"({"size":[1280,720],"mode":"windowed","extra":{"a":[1,{"b":null}]},"screenIndex":0,"screenId":"id"})",
       kWindowed, ""},
      {R"({"screenId":"id","screenIndex":0,"mode":"windowed"})", std::nullopt, "missing field `size`"},
      {R"({"screenId":"id","screenIndex":0,"screenId":"id","mode":"windowed","size":[1280,720]})", std::nullopt,
       "duplicate field `screenId`"},
      {R"({"ScreenId":"id","screenIndex":0,"mode":"windowed","size":[1280,720]})", std::nullopt,
       "missing field `screenId`"},
      // Array form.
      {R"(["id", 0, "windowed", [1280, 720]])", kWindowed, ""},
      {R"(["id", 0, "windowed"])", std::nullopt, "invalid length 3, expected struct Choice with 4 elements"},
      {R"(["id", 0, "windowed", [1280, 720], 5])", std::nullopt, "trailing characters"},
      // Mode forms.
      {R"(["id", 0, {"windowed": null}, [1280, 720]])", kWindowed, ""},
      {R"(["id", 0, { "windowed" : null } , [1280, 720]])", kWindowed, ""},
      {R"(["id", 0, "Windowed", [1280, 720]])", std::nullopt, "unknown variant `Windowed`"},
      {R"(["id", 0, {"windowed": 1}, [1280, 720]])", std::nullopt, "invalid type: integer `1`, expected null"},
      {R"(["id", 0, {"windowed": null, "borderless": null}, [1280, 720]])", std::nullopt, "expected `}`"},
      {R"(["id", 0, {}, [1280, 720]])", std::nullopt, "invalid length 0"},
      {R"(["id", 0, 2, [1280, 720]])", std::nullopt, "invalid type: integer `2`"},
      {R"(["id", 0, null, [1280, 720]])", std::nullopt, "invalid type: null"},
      {R"(["id", 0, "fullscreen", [1920, 1080]])", Choice{"id", 0, DisplayMode::Fullscreen, {1920, 1080}}, ""},
      {R"(["id", 0, "borderless", [0, 0]])", Choice{"id", 0, DisplayMode::Borderless, {0, 0}}, ""},
      // Number ranges.
      {R"(["id", -1, "windowed", [1280, 720]])", Choice{"id", -1, DisplayMode::Windowed, {1280, 720}}, ""},
      {R"(["id", -2147483648, "windowed", [4294967295, 4294967295]])",
       Choice{"id", -2147483648, DisplayMode::Windowed, {4294967295u, 4294967295u}}, ""},
      {R"(["id", 2147483648, "windowed", [1280, 720]])", std::nullopt,
       "invalid value: integer `2147483648`, expected i32"},
      {R"(["id", -2147483649, "windowed", [1280, 720]])", std::nullopt, "expected i32"},
      {R"(["id", 1.0, "windowed", [1280, 720]])", std::nullopt, "invalid type: floating point `1.0`, expected i32"},
      {R"(["id", "0", "windowed", [1280, 720]])", std::nullopt, "invalid type: string \"0\", expected i32"},
      {R"(["id", 0, "windowed", [1920, -1080]])", std::nullopt, "invalid value: integer `-1080`, expected u32"},
      {R"(["id", 0, "windowed", [4294967296, 1]])", std::nullopt, "expected u32"},
      {R"(["id", 0, "windowed", [1920, 1080, 1]])", std::nullopt, "trailing characters"},
      {R"(["id", 0, "windowed", [1920]])", std::nullopt, "invalid length 1, expected an array of length 2"},
      {R"(["id", 0, "windowed", {"w": 1, "h": 2}])", std::nullopt, "invalid type: map"},
      {R"([7, 0, "windowed", [1280, 720]])", std::nullopt, "expected a string"},
      // Not a choice at all, or not one document.
      {R"(null)", std::nullopt, "invalid type: null, expected struct Choice"},
      {R"("windowed")", std::nullopt, "expected struct Choice"},
      {R"(["id", 0, "windowed", [1280, 720]] x)", std::nullopt, "trailing characters"},
      {R"(["id", 0, "windowed", [1280, 720])", std::nullopt, "EOF"},
      {"", std::nullopt, "EOF"},
      {"\xEF\xBB\xBF[\"id\", 0, \"windowed\", [1280, 720]]", std::nullopt, "expected value"},
      {"[\"\xFF\", 0, \"windowed\", [1280, 720]]", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_choice(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // A part of the message is enough. The case with invalid UTF-8 gives an empty part, which
      // find() meets at 0, so there only the refusal counts.
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    }
  }
}

TEST(ChoiceReadTest, ReadsInsideAnEnclosingRecord) {
  // A choice nested in another record: the reader stops right after it, and a fault inside it
  // fails the enclosing read as a whole.
  struct Holder {
    std::string name;
    Choice display;
  };
  // Handles `name` and `display` through one field table; read_choice fills the member in place,
  // on the same Reader as the record around it.
  const auto read_holder = [](json::Reader& r, Holder& out) {
    static const std::array<json::Field<Holder>, 2> fields{{
        {"name", [](json::Reader& rr, Holder& o) { json::read_string_field(rr, o.name); }},
        {"display", [](json::Reader& rr, Holder& o) { read_choice(rr, o.display); }},
    }};
    json::read_record(r, out, "struct Holder", "struct Holder with 2 elements", fields);
  };
  // `display` comes before `name` here, so `name` is reached only if the nested read, with inner
  // braces for its mode, ends exactly at its own closing brace.
  const auto good = json::run_reader<Holder>(
      R"({"display":{"screenId":"id","screenIndex":0,"mode":{"windowed":null},"size":[1280,720]},"name":"x"})",
      read_holder);
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(good->display, kWindowed);
  EXPECT_EQ(good->name, "x");

  // `Windowed` with a capital is no known mode. `name` was already read by then, yet no Holder
  // comes back.
  const auto bad = json::run_reader<Holder>(
      R"({"name":"x","display":{"screenId":"id","screenIndex":0,"mode":"Windowed","size":[1280,720]}})",
      read_holder);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("line 1 column"), std::string::npos) << bad.error();
}

TEST(ChoiceWriteTest, KeysInOrderAndReadsBack) {
  // Values that strain the writer: backslashes, quotes and a two-byte UTF-8 letter in the id, a
  // negative index, and the ends of the number ranges.
  const Choice choices[] = {
      kWindowed,
      {"MONITOR\\GSM5B7F\\{4d36e96e}\\0001 \"q\" \xC3\xA9", -1, DisplayMode::Fullscreen, {4294967295u, 0}},
      {"", 2147483647, DisplayMode::Borderless, {1920, 1080}},
  };
  for (const auto& choice : choices) {
    const auto written = choice_to_json(choice).dump();
    SCOPED_TRACE(written);
    const auto back = parse_choice(written);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, choice);
  }
  // Compared as text because reading back cannot show the key order: parse_choice takes the keys
  // in any order.
  EXPECT_EQ(choice_to_json(kWindowed).dump(),
            R"({"screenId":"id","screenIndex":0,"mode":"windowed","size":[1280,720]})");
  EXPECT_EQ(mode_name(DisplayMode::Borderless), "borderless");
  EXPECT_EQ(mode_name(DisplayMode::Fullscreen), "fullscreen");
}

}  // namespace
}  // namespace corbelwick::launcher
