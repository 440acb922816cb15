/*
 * Turns a display choice into JSON and reads it back strictly. Reading starts in read_choice,
 * which hands each field to a small reader that consumes its value from the shared Reader and
 * reports the first fault through it. Those error calls do not come back, so code after a check
 * can rely on it having passed. Only types and number ranges are checked here: a negative screen
 * index or a 0 by 0 size reads without error, and matching a choice to real screens is left to the
 * callers.
 */
#include "display/choice.hpp"

#include <array>
#include <limits>

namespace corbelwick::launcher {

namespace {

using json::Reader;

// Indexed by the enum's value in both directions, so the order must follow DisplayMode: "windowed"
// at index 2 is DisplayMode::Windowed. The error text in mode_from_name repeats the names and has
// to change with them.
constexpr std::array<std::string_view, 3> kModeNames{"borderless", "fullscreen", "windowed"};

// A whole number read where a 32-bit one is wanted: out of range is an invalid value, a
// fraction an invalid type.
template <class Int>
Int read_int_field(Reader& r, std::string_view type_name) {
  const json::Number n = json::read_number_field(r, type_name);
  const auto out_of_range = [&] {
    r.error("invalid value: " + json::unexpected_number(n) + ", expected " + std::string(type_name));
  };
  switch (n.kind) {
    case json::Number::Kind::U64:
      // For u32, 4294967295 passes and 4294967296 is refused; for i32 the last accepted value is
      // 2147483647.
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) out_of_range();
      return static_cast<Int>(n.u);
    case json::Number::Kind::I64:
      // The minimum for u32 is 0, so -1 is refused here before the cast could wrap it to
      // 4294967295.
      if (n.i < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) out_of_range();
      return static_cast<Int>(n.i);
    case json::Number::Kind::F64:
      break;
  }
  r.error("invalid type: " + json::unexpected_number(n) + ", expected " + std::string(type_name));
}

// Reads [1920, 1080] as width 1920 and height 1080. An empty array reports length 0 and [1920]
// reports length 1; end_seq deals with whatever follows the second number.
void read_size(Reader& r, Size& out) {
  constexpr std::string_view kExpecting = "an array of length 2";
  if (r.peek_ws() != '[') r.invalid_type(kExpecting);
  r.enter_nested();
  r.advance();
  bool first = true;
  if (!r.next_element(first)) r.short_array_error("invalid length 0, expected " + std::string(kExpecting));
  out.width = read_int_field<std::uint32_t>(r, "u32");
  if (!r.next_element(first)) r.short_array_error("invalid length 1, expected " + std::string(kExpecting));
  out.height = read_int_field<std::uint32_t>(r, "u32");
  r.end_seq();
  r.leave_nested();
}

// The match is exact, so "Windowed" with a capital is an unknown variant.
DisplayMode mode_from_name(Reader& r, std::string_view name) {
  for (std::size_t i = 0; i < kModeNames.size(); ++i) {
    if (kModeNames[i] == name) return static_cast<DisplayMode>(i);
  }
  r.error("unknown variant " + std::string("`") + std::string(name) +
          "`, expected one of `borderless`, `fullscreen`, `windowed`");
}

// A mode name as a string, or as an object whose one key is the name and whose value is null.
void read_mode(Reader& r, DisplayMode& out) {
  constexpr std::string_view kExpecting = "a display mode";
  const int c = r.peek_ws();
  if (c == '"') {
    r.advance();
    out = mode_from_name(r, r.read_string());
    return;
  }
  if (c != '{') r.invalid_type(kExpecting);
  r.enter_nested();
  r.advance();
  bool first = true;
  if (!r.next_key(first)) r.object_error("invalid length 0, expected " + std::string(kExpecting));
  out = mode_from_name(r, r.read_string());
  r.colon();
  // Peeking first lets {"windowed": 1} be reported as a wrong type; the rest of the word is then
  // matched after the n is consumed.
  if (r.peek_ws() != 'n') r.invalid_type("null");
  r.advance();
  r.expect_ident("ull");
  const int end = r.peek_ws();
  if (end < 0) r.peek_error("EOF while parsing an object");
  // A comma lands here too, so a second key is refused even if it is a valid mode name.
  if (end != '}') r.peek_error("expected `}` after the one mode name");
  r.advance();
  r.leave_nested();
}

}  // namespace

std::string_view mode_name(DisplayMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }

nlohmann::ordered_json size_to_json(Size size) { return nlohmann::ordered_json::array({size.width, size.height}); }

nlohmann::ordered_json choice_to_json(const Choice& choice) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["screenId"] = choice.screenId;
  out["screenIndex"] = choice.screenIndex;
  out["mode"] = mode_name(choice.mode);
  out["size"] = size_to_json(choice.size);
  return out;
}

void read_choice(Reader& reader, Choice& out) {
  // The order of this table is the order of the values in the array form, so moving an entry
  // changes what that form means.
  static const std::array<json::Field<Choice>, 4> fields{{
      {"screenId", [](Reader& r, Choice& o) { json::read_string_field(r, o.screenId); }},
      {"screenIndex", [](Reader& r, Choice& o) { o.screenIndex = read_int_field<std::int32_t>(r, "i32"); }},
      {"mode", [](Reader& r, Choice& o) { read_mode(r, o.mode); }},
      {"size", [](Reader& r, Choice& o) { read_size(r, o.size); }},
  }};
  json::read_record(reader, out, "struct Choice", "struct Choice with 4 elements", fields);
}

std::expected<Choice, std::string> parse_choice(std::string_view json_text) {
  return json::run_reader<Choice>(json_text, read_choice);
}

}  // namespace corbelwick::launcher
