/*
 * These tests pin down how a request path becomes a page: the path is percent-decoded, matched to
 * a key in the page table, and answered with that entry's decompressed body and content type. The
 * serving tests go through serve_page_file, while decoding and type selection are also tested
 * directly with small input tables. Each test builds its own data, so they can run in any order.
 */
#include "shell/page_files.hpp"

#include <gtest/gtest.h>

#include "shell_fixture_pages.hpp"

namespace corbelwick::shell {
namespace {

struct ServeCase {
  // Raw request path, with its percent escapes still in place.
  const char* request;
  // Expected table key of the entry found, which can differ from the request.
  const char* served;
};

class ServePageFile : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServePageFile, ResolvesRequestPathToTableKey) {
  const auto files = test::fixture_pages();
  const auto served = serve_page_file(files, GetParam().request);
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->path, GetParam().served);
}

// An unmatched path gets the index page, not an error. "/guide/" is trimmed to "/guide" and found
// as "/guide/index.html", but "/style.css//" still ends in a slash after trimming and matches
// nothing. Dot segments are not resolved to another entry.
INSTANTIATE_TEST_SUITE_P(
    Rules, ServePageFile,
    ::testing::Values(
        ServeCase{"", "/index.html"},  // the bare origin
        ServeCase{"/", "/index.html"},
        ServeCase{"/index.html", "/index.html"},
        ServeCase{"/style.css", "/style.css"},
        ServeCase{"/about", "/about.html"},
        ServeCase{"/about/", "/about.html"},  // one trailing slash is dropped
        ServeCase{"/guide", "/guide/index.html"},
        ServeCase{"/guide/", "/guide/index.html"},
        ServeCase{"/style.css//", "/index.html"},  // only one slash is dropped
        ServeCase{"/nothing/here", "/index.html"},
        ServeCase{"/assets/space%20name.txt", "/assets/space name.txt"},
        ServeCase{"/assets/%C3%BCn%C3%AF.txt", "/assets/\xC3\xBCn\xC3\xAF.txt"},
        ServeCase{"/assets/\xC3\xBCn\xC3\xAF.txt", "/assets/\xC3\xBCn\xC3\xAF.txt"},
        ServeCase{"/assets/%FCn%EF.txt", "/index.html"},  // Latin-1 escapes are not UTF-8
        ServeCase{"/%2Fstyle.css", "/index.html"},
        ServeCase{"/../style.css", "/index.html"}));

TEST(ServePageFile, ServesDecompressedBodiesWithContentTypes) {
  const auto files = test::fixture_pages();
  const auto css = serve_page_file(files, "/style.css");
  ASSERT_TRUE(css);
  EXPECT_TRUE(css->body.starts_with("body { background: #0c0f0e;")) << css->body;
  EXPECT_EQ(css->content_type, "text/css; charset=utf-8");
  EXPECT_FALSE(css->is_html);

  // The type follows the page served: "/anything" has no extension, yet the fallback makes it
  // HTML.
  const auto page = serve_page_file(files, "/anything");
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->body.starts_with("<!doctype html>"));
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  EXPECT_TRUE(page->is_html);
}

// With an empty table even the fallback has no target, so the result must be an error.
TEST(ServePageFile, FailsWithoutIndexOrOnCorruptData) {
  const PageFiles empty;
  EXPECT_FALSE(serve_page_file(empty, "/"));

  // The explicit length leaves out the literal's terminating zero.
  static constexpr char garbage[] = "\x1b\xff\xff\xff not brotli";
  const PageFiles corrupt({{"/index.html", std::string_view(garbage, sizeof garbage - 1)}});
  const auto served = serve_page_file(corrupt, "/");
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().starts_with("/index.html: ")) << served.error();
}

// A cut-off but valid start, such as F0 9F 98, yields one U+FFFD. In E0 80 80 the second byte
// cannot follow the first, so each of the three bytes yields its own.
TEST(PercentDecode, DecodesUtf8AndReplacesInvalidSequences) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"%41b%63", "Abc"},
      {"%zz%4", "%zz%4"},                                       // not escapes: kept
      {"100%", "100%"},
      {"%C3%A9", "\xC3\xA9"},                                   // é
      {"%C3", "\xEF\xBF\xBD"},                                  // truncated
      {"%C3x", "\xEF\xBF\xBDx"},
      {"%E0%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"%F0%9F%98", "\xEF\xBF\xBD"},                            // one truncated sequence
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%F4%90%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"%00", std::string_view("\0", 1)},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(percent_decode_lossy(in), expected) << in;
}

// Extensions match regardless of case, and a dot in a directory name does not count as one.
TEST(ContentType, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/assets/logo.PNG", "image/png"},
      {"/assets/font.woff2", "font/woff2"},
      {"/assets/Jost-OFL.txt", "text/plain; charset=utf-8"},
      {"/assets.d/noext", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace corbelwick::shell
