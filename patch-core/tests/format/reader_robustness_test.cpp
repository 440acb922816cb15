// Arbitrary and mutated input never crashes the readers, and every failure carries a position
// inside the input. Run under the address sanitizer build to catch out-of-bounds reads.

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <random>
#include <cstdio>
#include <string>
#include <vector>

#include "format/records.hpp"

namespace corbelwick {
namespace {

// The byte index that " at line L column C" designates, or npos when the suffix is missing or
// points past the input.
std::size_t index_of_position(std::string_view input, const std::string& error) {
  // Messages can quote strings from the input, which may themselves contain this phrase. The
  // position is the suffix, so the search runs from the end.
  const auto at = error.rfind(" at line ");
  if (at == std::string::npos) return std::string_view::npos;
  std::size_t line = 0;
  std::size_t column = 0;
  if (std::sscanf(error.c_str() + at, " at line %zu column %zu", &line, &column) != 2 || line == 0) {
    return std::string_view::npos;
  }
  std::size_t start = 0;
  // Moves start just past the line break that ends each earlier line. If the input has fewer
  // breaks than the line number needs, the position lies outside it.
  for (std::size_t l = 1; l < line; ++l) {
    start = input.find('\n', start);
    if (start == std::string_view::npos) return std::string_view::npos;
    ++start;
  }
  const std::size_t end = input.find('\n', start);
  // The line break belongs to the line it ends, so a failure reported at the break itself still
  // counts as inside the input.
  const std::size_t line_length = (end == std::string_view::npos ? input.size() : end + 1) - start;
  if (column > line_length) return std::string_view::npos;
  return start + column;
}

using AnyReader = std::function<std::optional<std::string>(std::string_view)>;

// Brings readers with different record types to one signature so that they fit in one table: no
// value means the input was read, otherwise the error text is returned.
template <class F>
AnyReader wrap(F f) {
  return [f](std::string_view s) -> std::optional<std::string> {
    auto r = f(s);
    if (r) return std::nullopt;
    return r.error();
  };
}

// Built on the first call and shared by later ones, which matters because check_all runs for tens
// of thousands of inputs.
const std::vector<std::pair<const char*, AnyReader>>& readers() {
  static const std::vector<std::pair<const char*, AnyReader>> all = {
      {"envelope", wrap([](std::string_view s) { return read_envelope(s); })},
      {"pointer", wrap([](std::string_view s) { return read_pointer(s); })},
      {"manifest", wrap([](std::string_view s) { return read_manifest(s); })},
      {"installed", wrap([](std::string_view s) { return read_installed(s); })},
      {"journal", wrap([](std::string_view s) { return read_journal(s); })},
      {"keys", wrap([](std::string_view s) { return read_key_file(s); })},
  };
  return all;
}

// Random input may happen to be valid, so success is accepted and only failures are checked. A
// fatal assertion leaves just this function; callers have to look at HasFatalFailure() to stop
// their own loops.
void check_all(std::string_view input) {
  for (const auto& [name, read] : readers()) {
    const auto error = read(input);
    if (!error) continue;
    ASSERT_NE(index_of_position(input, *error), std::string_view::npos)
        << name << ": " << *error << "\ninput: " << std::string(input.substr(0, 200));
  }
}

const std::string kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Mixes object and array forms of file entries, escaped and raw non-ASCII text, nested unknown
// values and several number forms, so that cutting or changing it at different places reaches
// different branches of the reader.
std::string sample_manifest() {
  return "{\n  \"schema\": \"corbelwick.ue5.manifest/1\", \"buildId\": \"b\\u00e9\\ud83d\\ude00\",\n"
         "  \"platform\": \"win-x64\", \"createdAt\": \"t\", \"launch\": [\"exe\", \"G/é.exe\"],\n"
         "  \"chunking\": {\"a\": [1, -2, 3.5e-3, true, false, null, {\"x\": \"\\n\"}]}, \"totals\": 18446744073709551615,\n"
         "  \"unknown\": [{\"deep\": [[[\"\\\"\"]]]}, 0, -0.0, 1E+9],\n"
         "  \"files\": [\n"
         "    {\"path\": \"G/a.pak\", \"size\": 5, \"sha256\": \"" + kSha + "\", \"exec\": false,\n"
         "     \"chunks\": [[\"" + kSha + "\", 3, 2], [\"" + kSha + "\", 2, 2]]},\n"
         "    [\"G/b\", 0, \"" + kSha + "\", true, []]\n"
         "  ],\n"
         "  \"buildInfo\": null\n"
         "}";
}

std::string sample_journal() {
  return R"({"schema":"corbelwick.ue5.journal/1","buildId":"b","state":"moving","moves":["a","b/c"],)"
         R"("deletes":[],"chmod":[["x",true]],"installed":["s","c","p","b",1,"m","t","v"]})";
}

TEST(ReaderRobustness, EveryPrefixOfAValidDocumentFails) {
  for (const std::string& doc : {sample_manifest(), sample_journal()}) {
    const bool manifest = doc == sample_manifest();
    const auto read = [&](std::string_view s) -> std::optional<std::string> {
      if (manifest) {
        auto r = read_manifest(s);
        return r ? std::nullopt : std::optional<std::string>(r.error());
      }
      auto r = read_journal(s);
      return r ? std::nullopt : std::optional<std::string>(r.error());
    };
    // The whole document has to be readable first, otherwise the failures of its prefixes would
    // prove nothing.
    ASSERT_FALSE(read(doc).has_value()) << *read(doc);
    // The lengths run from the empty input to the document without its final brace.
    for (std::size_t n = 0; n < doc.size(); ++n) {
      // The view ends in the middle of a longer buffer with no terminator, so a reader that
      // ignored the length would find the rest of the document.
      const std::string_view prefix(doc.data(), n);
      const auto error = read(prefix);
      ASSERT_TRUE(error.has_value()) << "prefix of " << n << " bytes was read";
      EXPECT_NE(index_of_position(prefix, *error), std::string_view::npos) << *error;
    }
  }
}

TEST(ReaderRobustness, RandomBytes) {
  // A fixed seed gives the same inputs in every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  const std::string alphabet = "{}[],:\"\\ \n\t0123456789-+.eEtrufalsn\x01\x7f\xc3\xa9\xff\xed\xa0ux";
  for (int i = 0; i < 20000; ++i) {
    const std::size_t len = rng() % 64;
    std::string s;
    for (std::size_t k = 0; k < len; ++k) {
      // A quarter of the strings use all byte values. The rest draw on bytes that matter to JSON,
      // which get further into the reader before failing.
      s.push_back(i % 4 == 0 ? static_cast<char>(rng() & 0xFF) : alphabet[rng() % alphabet.size()]);
    }
    check_all(s);
    if (HasFatalFailure()) return;
  }
}

TEST(ReaderRobustness, MutatedDocuments) {
  std::mt19937 rng(777);
  const std::vector<std::string> seeds = {sample_manifest(), sample_journal(),
                                          R"({"note":"n","keys":{"47baff6a":"JtXxT2OBSMldy/oZ+jf+BB1mcX8xIoiFJmIRpfT7uSY="}})"};
  // The explicit length keeps the zero byte; without it the string would end there.
  const std::string specials("{}[],:\"\\ 0-.eE\x00\x1f\x80\xff", 18);
  for (int i = 0; i < 30000; ++i) {
    std::string s = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // An erase can remove everything that is left, and the next edit would then take a remainder
    // by zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t at = rng() % s.size();
      switch (rng() % 5) {
        case 0: s[at] = static_cast<char>(rng() & 0xFF); break;
        case 1: s[at] = specials[rng() % specials.size()]; break;
        case 2: s.erase(at, 1 + rng() % 8); break;
        case 3: s.insert(at, 1, specials[rng() % specials.size()]); break;
        // substr makes its own copy first, so inserting a part of the string into itself works.
        case 4: s.insert(at, s.substr(rng() % s.size(), rng() % 16)); break;
      }
    }
    check_all(s);
    if (HasFatalFailure()) return;
  }
}

TEST(ReaderRobustness, MutatedGzipManifests) {
  const std::string json = sample_manifest();
  z_stream zs{};
  // Adding 16 to the 15 window bits makes zlib write a gzip header and trailer in place of its
  // own.
  ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // With room for the worst case, one deflate call with Z_FINISH can complete the stream.
  std::string gz(deflateBound(&zs, static_cast<uLong>(json.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(json.data()));
  zs.avail_in = static_cast<uInt>(json.size());
  zs.next_out = reinterpret_cast<Bytef*>(gz.data());
  zs.avail_out = static_cast<uInt>(gz.size());
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  gz.resize(zs.total_out);
  deflateEnd(&zs);
  // Shows that the untouched stream parses, so that later failures come from the change made to
  // it.
  ASSERT_TRUE(parse_manifest(gz).has_value());

  std::mt19937 rng(99);
  for (int i = 0; i < 20000; ++i) {
    std::string s = gz;
    switch (rng() % 3) {
      // The mask is from 1 to 255, never 0, so the byte really changes.
      case 0: s[rng() % s.size()] ^= static_cast<char>(1 + rng() % 255); break;
      case 1: s.resize(rng() % s.size()); break;
      // Skips the 10 header bytes and the 8 trailer bytes, so the flipped bit lands in the
      // compressed data.
      case 2: s[10 + rng() % (s.size() - 18)] ^= static_cast<char>(1 << (rng() % 8)); break;
    }
    const auto r = parse_manifest(s);
    if (!r) {
      // Damage to the compressed stream and damage to the JSON inside must end in the same kind of
      // error. A mutation that still parses is accepted.
      ASSERT_EQ(r.error().kind(), ErrorKind::Malformed);
      EXPECT_FALSE(r.error().display().empty());
    }
  }
}

}  // namespace
}  // namespace corbelwick
