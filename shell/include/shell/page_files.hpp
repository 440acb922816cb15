#pragma once
// The page's files as compiled into the program: each file whole, Brotli-compressed, keyed by its
// path from the page folder's root with a leading slash ("/index.html", "/assets/logo.png").

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corbelwick::shell {

class PageFiles {
 public:
  PageFiles() = default;
  // Entries point at compressed bytes that outlive the table (static data in the program).
  explicit PageFiles(std::map<std::string, std::string_view, std::less<>> entries)
      : entries_(std::move(entries)) {}

  [[nodiscard]] std::optional<std::string_view> compressed(std::string_view path) const;
  [[nodiscard]] bool contains(std::string_view path) const { return entries_.contains(path); }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] const auto& entries() const { return entries_; }

 private:
  std::map<std::string, std::string_view, std::less<>> entries_;
};

// One file as it goes out to the web view.
struct ServedFile {
  std::string path;          // the table key that was hit
  std::string body;          // decompressed
  std::string content_type;
  bool is_html = false;      // HTML carries the security policy header
};

// Decodes %XX escapes; the bytes are then read as UTF-8 with every invalid sequence replaced by
// U+FFFD. A '%' not followed by two hex digits stays as it is.
std::string percent_decode_lossy(std::string_view text);

std::string content_type_for(std::string_view path);

std::expected<std::string, std::string> brotli_decompress(std::string_view compressed);

// Resolves a request path (no query, still percent-encoded) to a page file: the exact path, then
// with ".html", then with "/index.html", and last "index.html", so that any unknown path under the
// page's origin gets the page. Fails only when the table holds no "index.html" or a file is corrupt.
std::expected<ServedFile, std::string> serve_page_file(const PageFiles& files,
                                                       std::string_view request_path);

}  // namespace corbelwick::shell
