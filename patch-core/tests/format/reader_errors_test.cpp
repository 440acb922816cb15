// Failure texts and positions of the record reader. Each case's position is where reading
// stopped: the last byte read, or the byte looked at for a failure found by looking ahead.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/records.hpp"

namespace corbelwick {
namespace {

// One row of a table: the bytes handed to a reader and the complete text it must fail with. The
// text holds both the wording and the line and column, so moving the point where a failure is
// noticed breaks a row just as rewording the message does.
struct ErrorCase {
  std::string input;
  std::string error;
};

// Runs one reader over a whole table. The reader is a template parameter because the readers
// return different result types; all that is needed here is has_value() and error(). A row that
// reads without failing ends the table, since a fatal assertion returns from this function, while
// a wrong text is recorded and the next rows still run.
template <class Read>
void expect_errors(Read read, const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    // The rows share the assertions below, so the trace is what tells which input failed.
    SCOPED_TRACE("input: " + c.input);
    const auto result = read(c.input);
    // This has to be fatal: error() has a meaning only for a failed read, and the next line calls
    // it.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

const auto kEnvelope = [](std::string_view s) { return read_envelope(s); };
// Used for the number table because seq is an unsigned 64-bit field, which lets a row reach the
// range and type rules for numbers.
const auto kInstalled = [](std::string_view s) { return read_installed(s); };

TEST(ReaderErrors, Syntax) {
  // The envelope also reads as an array of its four members. After the fourth, a comma followed by
  // the closing bracket is a trailing comma, but a comma followed by a fifth value is trailing
  // characters, both at column 18. Comments are not JSON, so one placed where a key belongs fails
  // as a key that is not a string.
  expect_errors(kEnvelope, {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"\n\n  {", "EOF while parsing an object at line 3 column 3"},
      {"{\n", "EOF while parsing an object at line 2 column 0"},
      {R"({"schema")", "EOF while parsing an object at line 1 column 9"},
      {R"({"schema" 1)", "expected `:` at line 1 column 11"},
      {R"({"schema":)", "EOF while parsing a value at line 1 column 10"},
      {R"({"schema":"a" "keyId")", "expected `,` or `}` at line 1 column 15"},
      {R"({"schema":"a",})", "trailing comma at line 1 column 15"},
      {R"({"schema":"a",)", "EOF while parsing a value at line 1 column 14"},
      {R"({"schema":"a")", "EOF while parsing an object at line 1 column 13"},
      {R"({1})", "key must be a string at line 1 column 2"},
      {R"({,})", "key must be a string at line 1 column 2"},
      {R"({"schema":x})", "expected value at line 1 column 11"},
      {R"({"schema":tru})", "expected value at line 1 column 14"},
      {R"({"schema":tr)", "EOF while parsing a value at line 1 column 12"},
      {R"(["s" "k"])", "expected `,` or `]` at line 1 column 6"},
      {R"(["s",])", "trailing comma at line 1 column 6"},
      {R"([,"s"])", "expected value at line 1 column 2"},
      {R"(["s",)", "EOF while parsing a value at line 1 column 5"},
      {R"(["s","k","p","g")", "EOF while parsing a list at line 1 column 16"},
      {R"(["s","k","p","g",])", "trailing comma at line 1 column 18"},
      {R"(["s","k","p","g","x"])", "trailing characters at line 1 column 18"},
      {R"(["s","k","p","g"] x)", "trailing characters at line 1 column 19"},
      {R"({"schema":"s","keyId":"k","payload":"p","sig":"g"}})",
       "trailing characters at line 1 column 51"},
      {"{\"schema\":\"s\",\"keyId\":\"k\",\"payload\":\"p\",\"sig\":\"g\"}\n\n//",
       "trailing characters at line 3 column 1"},
      {R"({"schema":"s",/*c*/"keyId":"k","payload":"p","sig":"g"})", "key must be a string at line 1 column 15"},
  });
}

// The order of checks decides which failure is seen. Control characters and bad escapes stop the
// reader where they stand, but UTF-8 is judged once the closing quote is found. So the bytes E2 82
// with a quote after them are an invalid code point at the quote, column 14, and the same bytes at
// the end of the input are an unfinished string at column 13.
TEST(ReaderErrors, Strings) {
  expect_errors(kEnvelope, {
      {R"({"schema":"a)", "EOF while parsing a string at line 1 column 12"},
      {R"({"schema":"a\)", "EOF while parsing a string at line 1 column 13"},
      {R"({"schema":"a\q"})", "invalid escape at line 1 column 14"},
      {R"({"schema":"a\u12)", "EOF while parsing a string at line 1 column 16"},
      // A hex escape is reported at its first digit that is not hex.
      {R"({"schema":"\uG123"})", "invalid escape at line 1 column 14"},
      {R"({"schema":"\u12G4"})", "invalid escape at line 1 column 16"},
      {R"({"schema":"\u123g"})", "invalid escape at line 1 column 17"},
      {R"({"schema":"\ud83d\u00G1"})", "invalid escape at line 1 column 22"},
      {std::string("{\"schema\":\"a\x01\"}"),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {std::string("{\"schema\":\"a\t\"}"),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {std::string("{\"schema\":\"a\n\"}"),
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"schema":"\ud800"})", "unexpected end of hex escape at line 1 column 18"},
      {R"({"schema":"\ud800\n"})", "unexpected end of hex escape at line 1 column 19"},
      {R"({"schema":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 17"},
      {R"({"schema":"\ud83d\u0041"})", "lone leading surrogate in hex escape at line 1 column 23"},
      // Invalid UTF-8 is reported after the string's closing quote.
      {std::string("{\"schema\":\"a\xff\"}"), "invalid unicode code point at line 1 column 14"},
      {std::string("{\"schema\":\"\xc0\x80\"}"), "invalid unicode code point at line 1 column 14"},
      {std::string("{\"schema\":\"\xed\xa0\x80\"}"), "invalid unicode code point at line 1 column 15"},
      {std::string("{\"schema\":\"\xf4\x90\x80\x80\"}"), "invalid unicode code point at line 1 column 16"},
      {std::string("{\"schema\":\"\xe2\x82\"}"), "invalid unicode code point at line 1 column 14"},
      {std::string("{\"schema\":\"\xe2\x82"), "EOF while parsing a string at line 1 column 13"},
      {std::string("{\"sch\xff\":1}"), "invalid unicode code point at line 1 column 7"},
      // Long strings take the block-wise path; the position must still be exact.
      {"{\"schema\":\"" + std::string(40, 'a') + "\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 52"},
      {"{\"schema\":\"" + std::string(40, 'a') + "\xff" + std::string(40, 'b') + "\"}",
       "invalid unicode code point at line 1 column 93"},
      // Values of unknown keys are read strictly too.
      {std::string("{\"x\":\"\xff\"}"), "invalid unicode code point at line 1 column 8"},
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"x":"\u0G00"})", "invalid escape at line 1 column 10"},
  });
}

// Scalars are read to their end before their type is refused, so `true` is reported at its last
// letter, column 14. Arrays and objects are refused on sight of the bracket, which is not
// consumed, so the column is that of the byte before it: 10 for the colon, or 11 when a space
// follows the colon. Quoted strings in the message are escaped again.
TEST(ReaderErrors, TypesAndFieldRules) {
  // A missing member is noticed at the closing brace and named by declared order, not input order:
  // with sig, payload and schema given, keyId is the one reported. Names are case-sensitive, so
  // `Schema` is an unknown key and schema stays missing. A repeated name is refused before its
  // colon is required, so `"schema"}` is still a duplicate field.
  expect_errors(kEnvelope, {
      {R"({"schema":true})", "invalid type: boolean `true`, expected a string at line 1 column 14"},
      {R"({"schema":false})", "invalid type: boolean `false`, expected a string at line 1 column 15"},
      {R"({"schema":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"schema":12})", "invalid type: integer `12`, expected a string at line 1 column 12"},
      {R"({"schema":-12})", "invalid type: integer `-12`, expected a string at line 1 column 13"},
      {R"({"schema":-1.5e3})", "invalid type: floating point `-1500.0`, expected a string at line 1 column 16"},
      {R"({"schema":[]})", "invalid type: sequence, expected a string at line 1 column 10"},
      {R"({"schema": {}})", "invalid type: map, expected a string at line 1 column 11"},
      {R"("abc")", "invalid type: string \"abc\", expected struct Envelope at line 1 column 5"},
      {R"("a\"b\\c\n")", "invalid type: string \"a\\\"b\\\\c\\n\", expected struct Envelope at line 1 column 11"},
      {"5", "invalid type: integer `5`, expected struct Envelope at line 1 column 1"},
      {"null", "invalid type: null, expected struct Envelope at line 1 column 4"},
      {"  x", "expected value at line 1 column 3"},
      {R"({"schema":"a","schema":"b"})", "duplicate field `schema` at line 1 column 22"},
      {R"({"schema":"a","schema" :"b"})", "duplicate field `schema` at line 1 column 23"},
      {R"({"schema":"a","schema"})", "duplicate field `schema` at line 1 column 23"},
      {R"({"schema":"a"})", "missing field `keyId` at line 1 column 14"},
      {"{\"schema\":\"a\"\n}", "missing field `keyId` at line 2 column 1"},
      {R"({"sig":"g","payload":"p","schema":"s"})", "missing field `keyId` at line 1 column 38"},
      {R"({"Schema":"s","keyId":"k","payload":"p","sig":"g"})", "missing field `schema` at line 1 column 50"},
      {"[]", "invalid length 0, expected struct Envelope with 4 elements at line 1 column 2"},
      {R"(["s","k","p"])", "invalid length 3, expected struct Envelope with 4 elements at line 1 column 13"},
      {R"(["s","k","p" ] )", "invalid length 3, expected struct Envelope with 4 elements at line 1 column 14"},
  });
}

// The type named in the message depends on how the number is held. A negative integer that fits 64
// signed bits is a wrong value, but one lower than -9223372036854775808, or an integer from
// 18446744073709551616 up, becomes floating point and is a wrong type. So does -0. Too large an
// exponent is out of range, yet 0e9999999999 is still 0.0, and a number too small to hold also
// becomes 0.0.
TEST(ReaderErrors, Numbers) {
  // Malformed numbers fail at the byte that breaks the form, such as the second zero of `00` at
  // column 9. If the input ends inside the number, a known field reports an early end of input,
  // while the skipped value of an unknown key reports an invalid number at the last byte.
  expect_errors(kInstalled, {
      {R"({"seq":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"seq":-9223372036854775808})",
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 27"},
      {R"({"seq":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected u64 at line 1 column 27"},
      {R"({"seq":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 9"},
      {R"({"seq":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 10"},
      {R"({"seq":0.1})", "invalid type: floating point `0.1`, expected u64 at line 1 column 10"},
      {R"({"seq":1e5})", "invalid type: floating point `100000.0`, expected u64 at line 1 column 10"},
      {R"({"seq":1E+2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 11"},
      {R"({"seq":1e300})", "invalid type: floating point `1e300`, expected u64 at line 1 column 12"},
      {R"({"seq":1.5e-7})", "invalid type: floating point `1.5e-7`, expected u64 at line 1 column 13"},
      {R"({"seq":0.00012})", "invalid type: floating point `0.00012`, expected u64 at line 1 column 14"},
      {R"({"seq":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {R"({"seq":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 10"},
      {R"({"seq":true})", "invalid type: boolean `true`, expected u64 at line 1 column 11"},
      {R"({"seq":1e400})", "number out of range at line 1 column 12"},
      {R"({"seq":-1e400})", "number out of range at line 1 column 13"},
      {R"({"seq":1e9999999999})", "number out of range at line 1 column 19"},
      {R"({"seq":0e9999999999})", "invalid type: floating point `0.0`, expected u64 at line 1 column 19"},
      {R"({"seq":1e-9999999999})", "invalid type: floating point `0.0`, expected u64 at line 1 column 20"},
      {R"({"seq":1e-400})", "invalid type: floating point `0.0`, expected u64 at line 1 column 13"},
      {R"({"seq":00})", "invalid number at line 1 column 9"},
      {R"({"seq":-})", "invalid number at line 1 column 9"},
      {R"({"seq":-)", "EOF while parsing a value at line 1 column 8"},
      {R"({"seq":1.})", "invalid number at line 1 column 10"},
      {R"({"seq":1.)", "EOF while parsing a value at line 1 column 9"},
      {R"({"seq":1e})", "invalid number at line 1 column 10"},
      {R"({"seq":1e)", "EOF while parsing a value at line 1 column 9"},
      {R"({"seq":1e+})", "invalid number at line 1 column 11"},
      {R"({"seq":+1})", "expected value at line 1 column 8"},
      {R"({"seq":.5})", "expected value at line 1 column 8"},
      // Numbers of unknown keys: only their form is checked.
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":1.})", "invalid number at line 1 column 8"},
      {R"({"x":1.)", "invalid number at line 1 column 7"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":-)", "invalid number at line 1 column 6"},
      {R"({"x":1e})", "invalid number at line 1 column 8"},
      {R"({"x":1e)", "invalid number at line 1 column 7"},
  });
}

// Values of unknown keys are thrown away but still checked for form, with wording that differs in
// places from the record's own level. A comma before a closing bracket here gives `expected
// value`, and one before a closing brace gives `key must be a string`, where the record itself
// reports a trailing comma. In `[1]]` the first bracket closes the array, so the second fails as a
// missing comma or brace of the record.
TEST(ReaderErrors, UnknownKeyValuesMustBeWellFormed) {
  expect_errors(kEnvelope, {
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
      {R"({"x":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 13"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":{1:1}})", "key must be a string at line 1 column 7"},
      {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
      {R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
      {R"({"x":{)", "EOF while parsing an object at line 1 column 6"},
      {R"({"x":{"a")", "EOF while parsing an object at line 1 column 9"},
      {R"({"x":{"a":1)", "EOF while parsing an object at line 1 column 11"},
      {R"({"x":nul})", "expected value at line 1 column 9"},
      {R"({"x":})", "expected value at line 1 column 6"},
      {R"({"x":[}])", "expected value at line 1 column 7"},
      {R"({"x":[1]]})", "expected `,` or `}` at line 1 column 9"},
  });
}

TEST(ReaderErrors, NestingLimit) {
  // The record is the first level; 127 levels are read, the 128th fails at its bracket.
  const auto nested = [](std::string_view key, int arrays) {
    // For key x and 2 arrays this builds {"x":[[]]}, which is three levels deep counting the
    // record.
    return "{\"" + std::string(key) + "\":" + std::string(static_cast<std::size_t>(arrays), '[') +
           std::string(static_cast<std::size_t>(arrays), ']') + "}";
  };
  // The value of chunking is kept as JSON and that of unknown is skipped; both must stop at the
  // same depth.
  for (const char* key : {"chunking", "unknown"}) {
    SCOPED_TRACE(key);
    // The record and 126 arrays make 127 levels. The nesting passes, so reading goes on to the end
    // of the record and fails there for want of its other members.
    auto ok = read_manifest(nested(key, 126));
    ASSERT_FALSE(ok.has_value());
    // The 22 characters are exactly the quoted text; the position after it is left out of the
    // comparison.
    EXPECT_EQ(ok.error().substr(0, 22), "missing field `schema`");

    auto deep = read_manifest(nested(key, 127));
    ASSERT_FALSE(deep.has_value());
    // The 4 stands for the brace, the two quotes and the colon around the key, and the 127th
    // bracket is the one refused. For chunking that is 8 + 4 + 127 = 139.
    const std::size_t column = std::string_view(key).size() + 4 + 127;
    EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column " + std::to_string(column));
  }
  // Whole documents nested without end fail the same way, not by exhausting the stack.
  EXPECT_EQ(read_manifest("{\"chunking\":" + std::string(100000, '[')).error(),
            "recursion limit exceeded at line 1 column 139");
  // The elements of moves are strings, so the second bracket is already a type failure and the
  // depth limit is never reached. The first bracket, at column 10, is the last byte read.
  EXPECT_EQ(read_journal("{\"moves\":" + std::string(100000, '[')).error(),
            "invalid type: sequence, expected a string at line 1 column 10");
  // An object needs a key before it can nest again, so repeated braces fail at the second one,
  // column 7.
  EXPECT_EQ(read_envelope("{\"x\":" + std::string(100000, '{')).error(),
            "key must be a string at line 1 column 7");
  // Five bytes come before the brackets, and the 127th bracket is at 5 + 127 = 132.
  EXPECT_EQ(read_envelope("{\"x\":" + std::string(100000, '[')).error(),
            "recursion limit exceeded at line 1 column 132");
}

}  // namespace
}  // namespace corbelwick
