#pragma once
// nginx serving one folder on 127.0.0.1 over HTTP and HTTPS, for tests. Everything it needs
// lives in its own temporary folder: configuration, pid, logs, and a certificate for
// 127.0.0.1 signed by a throwaway test CA made at start. The process dies with the object,
// and with the test program if that ends early.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace corbelwick::test {

struct AccessLogLine {
  std::string uri;
  std::string user_agent;       // "-" when none was sent
  std::string accept_encoding;  // "-" when none was sent
};

class Nginx {
 public:
  static std::expected<std::unique_ptr<Nginx>, std::string> start(const std::filesystem::path& root);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  [[nodiscard]] std::string http_url() const;   // "http://127.0.0.1:{port}"
  [[nodiscard]] std::string https_url() const;  // "https://127.0.0.1:{port}"
  // PEM of the test CA that signed the server's certificate.
  [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_file_; }
  // The access log so far, waiting up to 30 seconds for at least `at_least` lines (nginx logs
  // a request just after it has answered it, and a loaded machine may run it late).
  [[nodiscard]] std::vector<AccessLogLine> access_log(std::size_t at_least = 0) const;

 private:
  Nginx() = default;
  void stop();

  TempDir dir_;  // removed after the process has stopped
  std::filesystem::path ca_file_;
  pid_t pid_ = -1;
  int http_port_ = 0;
  int https_port_ = 0;
};

// Writes a test CA (ca.pem) and a certificate for 127.0.0.1 and localhost signed by it
// (server.pem, server.key) into `dir`; the error text on failure.
std::expected<void, std::string> make_test_certificates(const std::filesystem::path& dir);

}  // namespace corbelwick::test
