/*
 * Runs a real nginx as a child process that serves one folder on two loopback ports, plain and
 * TLS. Nginx::start makes throwaway certificates in the object's temporary folder, picks two
 * ports, writes a configuration naming them, forks and execs nginx, then probes both ports until
 * they accept a connection. A start lost to a port already in use is repeated with new ports;
 * other failures come back as text. The pid is the shared state: start sets it, and stop, run by
 * the destructor, ends and reaps that child before the folder goes away.
 */
#include "nginx.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "file_text.hpp"

namespace corbelwick::test {

namespace {

using Clock = std::chrono::steady_clock;

// ---- certificates ----------------------------------------------------------------------

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Builds one extension from OpenSSL's configuration text. X509_add_ext stores a copy, so ext is
// freed here whether or not adding it worked.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A null issuer makes the certificate self-signed: its own name and key stand in for the issuer's.
// The public key goes in before the extensions, since the subject key identifier hashes it, and
// the signature comes last because it covers everything set before.
Cert make_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from an hour ago, so a clock that steps back slightly does not make it not yet valid,
  // until two days ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 2L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  bool ok = true;
  if (ca) {
    ok = ok && add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && add_ext(x, signer, NID_key_usage, "critical,digitalSignature");
    ok = ok && add_ext(x, signer, NID_ext_key_usage, "serverAuth");
    // https_url uses the address, and clients match an address against IP entries, not DNS ones.
    ok = ok && add_ext(x, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  ok = ok && add_ext(x, signer, NID_subject_key_identifier, "hash");
  if (!ok || X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

bool write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                                  : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose comes first so the file is closed even after a failed write, and its result catches a
  // failing last flush.
  return std::fclose(f) == 0 && ok;
}

// ---- process and ports -----------------------------------------------------------------

int free_port() {
  // Binding with port 0 lets the kernel pick an unused port, and getsockname reads back its
  // number. The socket is closed before returning, so the port is only likely to be free
  // afterwards; 0 means that none was found.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string nginx_binary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "nginx";
}

// The access log format must keep its three tab-separated fields in this order, because access_log
// splits lines by it. The temp paths sit in dir so that nginx needs no write access to its
// built-in locations.
std::string config(const std::filesystem::path& dir, const std::filesystem::path& root, int http_port,
                   int https_port) {
  const std::string d = dir.string();
  std::ostringstream c;
  // One process in the foreground: nothing forks away from the test, and when run as root
  // there is no worker switching to an account that cannot read the temporary folders.
  c << "daemon off;\n"
       "master_process off;\n"
       "pid " << d << "/nginx.pid;\n"
       "error_log " << d << "/error.log warn;\n"
       "events { worker_connections 256; }\n"
       "http {\n"
       "  default_type application/octet-stream;\n"
       "  log_format store '$request_uri\\t$http_user_agent\\t$http_accept_encoding';\n"
       "  access_log " << d << "/access.log store;\n"
       "  client_body_temp_path " << d << "/body;\n"
       "  proxy_temp_path " << d << "/proxy;\n"
       "  fastcgi_temp_path " << d << "/fastcgi;\n"
       "  uwsgi_temp_path " << d << "/uwsgi;\n"
       "  scgi_temp_path " << d << "/scgi;\n"
       "  keepalive_requests 10000;\n"
       "  server {\n"
       "    listen 127.0.0.1:" << http_port << ";\n"
       "    root " << root.string() << ";\n"
       "  }\n"
       "  server {\n"
       "    listen 127.0.0.1:" << https_port << " ssl;\n"
       "    ssl_certificate " << d << "/server.pem;\n"
       "    ssl_certificate_key " << d << "/server.key;\n"
       "    root " << root.string() << ";\n"
       "  }\n"
       "}\n";
  return c.str();
}

}  // namespace

std::expected<void, std::string> make_test_certificates(const std::filesystem::path& dir) {
  Pkey ca_key(EVP_EC_gen("P-256"));
  Pkey server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return std::unexpected("cannot make test keys");
  // The CA comes first because its name and key go into signing the server certificate. Its key is
  // not written out, so it is gone when this function returns.
  Cert ca = make_cert(ca_key.get(), "corbelwick test CA", 1, nullptr, nullptr, true);
  if (!ca) return std::unexpected("cannot make the test CA");
  Cert server = make_cert(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get(), false);
  if (!server) return std::unexpected("cannot make the server certificate");
  if (!write_pem(dir / "ca.pem", ca.get(), nullptr) || !write_pem(dir / "server.pem", server.get(), nullptr) ||
      !write_pem(dir / "server.key", nullptr, server_key.get())) {
    return std::unexpected("cannot write the test certificates");
  }
  return {};
}

std::expected<std::unique_ptr<Nginx>, std::string> Nginx::start(const std::filesystem::path& root) {
  std::unique_ptr<Nginx> n;
  try {
    n.reset(new Nginx());
  } catch (const std::exception& e) {
    return std::unexpected(std::string("cannot make a temporary folder: ") + e.what());
  }
  n->ca_file_ = n->dir_.path() / "ca.pem";
  if (auto made = make_test_certificates(n->dir_.path()); !made) return std::unexpected(made.error());

  const std::string binary = nginx_binary();
  const std::string conf = (n->dir_.path() / "nginx.conf").string();
  const std::string prefix = n->dir_.path().string() + "/";
  const std::string errors = (n->dir_.path() / "error.log").string();
  std::string last_error;
  // A free port can be taken by someone else before nginx binds it; try again with new ones.
  for (int round = 0; round < 5; ++round) {
    n->http_port_ = free_port();
    n->https_port_ = free_port();
    // free_port releases its port before returning, so two calls can give the same number.
    if (n->http_port_ == 0 || n->https_port_ == 0 || n->http_port_ == n->https_port_) continue;
    {
      std::ofstream out(conf, std::ios::binary | std::ios::trunc);
      out << config(n->dir_.path(), root, n->http_port_, n->https_port_);
      if (!out) return std::unexpected("cannot write " + conf);
    }
    std::vector<std::string> args = {binary, "-p", prefix, "-c", conf, "-e", errors};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected("cannot start nginx");
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl took effect, no signal will come; a changed parent pid
      // shows that.
      if (::getppid() != parent) ::_exit(127);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Stored at once so that the destructor of n stops the child on an early return.
    n->pid_ = pid;
    // Generous: a busy machine only waits longer, since a listening nginx ends the wait at once.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    bool exited = false;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        // waitpid has reaped the child, so its pid may be reused and stop must not signal it.
        n->pid_ = -1;
        break;
      }
      if (accepts(n->http_port_) && accepts(n->https_port_)) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
      n->stop();
      return std::unexpected("nginx did not start listening in time: " + read_file(errors));
    }
    last_error = read_file(errors);
    // Only a taken port is worth another round; new ports would not cure another kind of error.
    if (last_error.find("in use") == std::string::npos) break;
  }
  return std::unexpected("nginx failed to start: " + last_error);
}

void Nginx::stop() {
  // Also keeps kill from getting 0 or -1, which address a process group or every process it may
  // signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  // waitpid gives 0 while the child still runs; its pid or an error ends the loop. After five
  // seconds SIGKILL follows, and then a blocking waitpid so that no zombie remains.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

// A destructor's body runs before the members are destroyed, so nginx is gone before dir_ removes
// the folder it writes to.
Nginx::~Nginx() { stop(); }

std::string Nginx::http_url() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
std::string Nginx::https_url() const { return "https://127.0.0.1:" + std::to_string(https_port_); }

// Reads and splits the whole file again on each pass. With at_least 0 the first pass returns; on a
// timeout the shorter list is returned, so callers must check its size.
std::vector<AccessLogLine> Nginx::access_log(std::size_t at_least) const {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (true) {
    std::vector<AccessLogLine> lines;
    std::istringstream in(read_file(dir_.path() / "access.log"));
    std::string line;
    while (std::getline(in, line)) {
      AccessLogLine l;
      std::istringstream fields(line);
      // A line of /a, tab, curl, tab, - becomes uri /a, user_agent curl and accept_encoding -.
      std::getline(fields, l.uri, '\t');
      std::getline(fields, l.user_agent, '\t');
      std::getline(fields, l.accept_encoding, '\t');
      lines.push_back(std::move(l));
    }
    if (lines.size() >= at_least || Clock::now() > deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace corbelwick::test
