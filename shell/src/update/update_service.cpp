#include "shell/update_service.hpp"

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <utility>

#include "keys/version.hpp"
#include "platform/beneath.hpp"
#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "shell/minisign.hpp"
#include "shell/single_instance.hpp"

namespace corbelwick::shell {

namespace fs = std::filesystem;

namespace {

// One GET of `url`, the body kept in memory up to `limit` bytes.
std::expected<std::string, std::string> http_get(platform::HttpClient& client, const std::string& url,
                                                 std::uint64_t limit, std::string_view what) {
  platform::HttpRequest request;
  request.max_body = limit;
  // Refused on its headers when declared larger than the cap: no wait for a body that could
  // come as slowly as the low-speed rule lets it.
  request.refuse_declared_over_max = true;
  // Nothing can stop the feed's or the package's get, and a drip of 1 KiB a minute passes the
  // low-speed rule: the deadline grows with the cap, so that the largest answer still comes
  // over a slow line and none is waited for longer.
  request.deadline = platform::try_deadline(limit);
  platform::HttpResponse response = client.get(url, request);
  switch (response.end) {
    case platform::HttpResponse::End::TooLarge:
      return std::unexpected(std::string(what) + " at " + url + " is larger than " + std::to_string(limit) + " bytes");
    // Neither a stop flag nor a known length is given, so only a failure (the deadline's too)
    // leads here.
    case platform::HttpResponse::End::Failed:
    case platform::HttpResponse::End::Cancelled:
    case platform::HttpResponse::End::Cut:
      return std::unexpected("could not download " + std::string(what) + " from " + url + ": " + response.error);
    case platform::HttpResponse::End::Answered: break;
  }
  if (response.status < 200 || response.status >= 300)
    return std::unexpected(std::string(what) + " at " + url + " answered HTTP status " + std::to_string(response.status));
  return std::move(response.body);
}

std::expected<const nlohmann::json*, std::string> member(const nlohmann::json& object, const char* key,
                                                         std::string_view where, bool optional) {
  const auto it = object.find(key);
  if (it == object.end() || (optional && it->is_null())) {
    if (optional) return nullptr;
    return std::unexpected("the update feed has no \"" + std::string(key) + "\" in " + std::string(where));
  }
  return &*it;
}

std::expected<std::string, std::string> string_member(const nlohmann::json& object, const char* key,
                                                      std::string_view where) {
  auto m = member(object, key, where, false);
  if (!m) return std::unexpected(m.error());
  if (!(*m)->is_string())
    return std::unexpected("the update feed's \"" + std::string(key) + "\" in " + std::string(where) +
                           " is not a string");
  return (*m)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_string(const nlohmann::json& object, const char* key,
                                                                       std::string_view where) {
  auto m = member(object, key, where, true);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr) return std::nullopt;
  if (!(*m)->is_string())
    return std::unexpected("the update feed's \"" + std::string(key) + "\" in " + std::string(where) +
                           " is not a string");
  return (*m)->get<std::string>();
}

fs::path own_program() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

// This process's arguments as it was started, argv[0] included.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// The package's temporary file is "<program>.update-<16 hex digits>.tmp".
constexpr std::string_view temporary_infix = ".update-";
constexpr std::string_view temporary_suffix = ".tmp";
constexpr std::string_view hex_digits = "0123456789abcdef";
constexpr std::size_t temporary_random_bytes = 8;

// A name for the package's temporary file beside the program, unguessable so that nobody can
// plant an entry there in advance (and one that is there anyway is refused, never reused).
std::expected<std::string, std::string> temporary_name(const std::string& program_name) {
  std::array<unsigned char, temporary_random_bytes> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
    return std::unexpected(std::string("no random name could be made for the update's temporary file"));
  std::string name = program_name + std::string(temporary_infix);
  for (const unsigned char b : random) {
    name += hex_digits[b >> 4];
    name += hex_digits[b & 0xF];
  }
  return name + std::string(temporary_suffix);
}

// Whether `name` is one that temporary_name gives for `program_name`.
bool is_temporary_name(std::string_view name, std::string_view program_name) {
  constexpr std::size_t digits = 2 * temporary_random_bytes;
  if (name.size() != program_name.size() + temporary_infix.size() + digits + temporary_suffix.size()) return false;
  if (!name.starts_with(program_name) || !name.ends_with(temporary_suffix)) return false;
  const auto rest = name.substr(program_name.size());
  return rest.starts_with(temporary_infix) &&
         rest.substr(temporary_infix.size(), digits).find_first_not_of(hex_digits) == std::string_view::npos;
}

// Removes the temporary files an install cut short left beside the program (each up to a whole
// package, under a new name every time). Regular files only: a link or a folder of that name is
// not ours, and the removal acts on the entry itself, never on what a link names. Best effort:
// what cannot be listed or removed stays, and the install goes on.
void remove_leftover_temporaries(const platform::Dir& folder, std::string_view program_name) {
  auto names = folder.list();
  if (!names) return;
  for (const auto& name : *names) {
    if (!is_temporary_name(name, program_name)) continue;
    auto entry = folder.metadata(name);
    if (entry && entry->is_file && !entry->is_link) (void)folder.remove_file(name);
  }
}

// Writes `bytes` to a new file beside `program`, flushed and executable, asks `before_replace`
// and renames it over `program`. Until the rename the old program is untouched; after it, the
// new one is whole.
std::expected<void, std::string> replace_program(const fs::path& program, std::string_view bytes,
                                                 const BeforeReplace& before_replace) {
  // The permissions of the file that runs, where the program's name is a link to it.
  auto old = platform::metadata(program);
  if (!old) return std::unexpected("the program file " + program.string() + ": " + old.error().text);
  const fs::path folder_path = program.has_parent_path() ? program.parent_path() : fs::path(".");
  auto folder = platform::Dir::open(folder_path);
  if (!folder) return std::unexpected(folder_path.string() + ": " + folder.error().text);
  const std::string name = program.filename().string();
  remove_leftover_temporaries(*folder, name);

  // Made new in the folder: whatever already stands at a name is never written through.
  std::string temp;
  std::optional<platform::File> file;
  for (int attempt = 0; attempt < 8 && !file; ++attempt) {
    auto next = temporary_name(name);
    if (!next) return std::unexpected(next.error());
    temp = std::move(*next);
    auto made = folder->create_new(temp, 0600);
    if (made) {
      file.emplace(std::move(*made));
    } else if (made.error().kind != platform::ErrorKind::AlreadyExists) {
      return std::unexpected(folder->path_of(temp).string() + ": " + made.error().text);
    }
  }
  if (!file) return std::unexpected("no free name for the update's temporary file in " + folder_path.string());

  auto fail = [&](const platform::SysError& error) -> std::expected<void, std::string> {
    file.reset();
    (void)folder->remove_file(temp);
    return std::unexpected(folder->path_of(temp).string() + ": " + error.text);
  };
  // The old program's read and write bits, executable wherever it may be read.
  if (auto p = file->set_read_write(old->permissions); !p) return fail(p.error());
  if (auto x = file->set_executable(true); !x) return fail(x.error());
  if (auto w = file->write_all(bytes); !w) return fail(w.error());
  if (auto f = file->flush(); !f) return fail(f.error());
  if (auto c = file->close(); !c) return fail(c.error());
  file.reset();
  if (before_replace) {
    if (auto allowed = before_replace(); !allowed) {
      (void)folder->remove_file(temp);
      return std::unexpected(std::move(allowed.error()));
    }
  }
  if (auto m = folder->rename(temp, name); !m) {
    (void)folder->remove_file(temp);
    return std::unexpected(folder->path_of(temp).string() + " -> " + program.string() + ": " + m.error().text);
  }
  // The rename is done; a failed flush of the folder does not undo it.
  (void)folder->flush();
  return {};
}

// Whether the trusted comment has `word` as one of its blank-separated words.
bool names_word(std::string_view comment, std::string_view word) {
  std::size_t start = 0;
  while (start <= comment.size()) {
    std::size_t end = comment.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = comment.size();
    if (comment.substr(start, end - start) == word) return true;
    start = end + 1;
  }
  return false;
}

std::atomic<bool> g_installing{false};

}  // namespace

std::expected<std::optional<UpdateOffer>, std::string> read_update_feed(std::string_view text,
                                                                        std::string_view current_version) {
  nlohmann::json feed;
  try {
    feed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("the update feed is not valid JSON: ") + e.what());
  }
  if (!feed.is_object()) return std::unexpected(std::string("the update feed is not a JSON object"));
  auto version = string_member(feed, "version", "the feed");
  if (!version) return std::unexpected(version.error());
  auto offered = parse_version(*version);
  if (!offered) return std::unexpected("the update feed's version \"" + *version + "\" is not a semantic version: " + offered.error());
  auto running = parse_version(current_version);
  if (!running)
    return std::unexpected("the launcher's version \"" + std::string(current_version) +
                           "\" is not a semantic version: " + running.error());
  if (!(*offered > *running)) return std::nullopt;

  UpdateOffer offer;
  offer.version = *version;
  auto notes = optional_string(feed, "notes", "the feed");
  if (!notes) return std::unexpected(notes.error());
  offer.notes = *notes;
  auto date = optional_string(feed, "pub_date", "the feed");
  if (!date) return std::unexpected(date.error());
  offer.pub_date = *date;
  auto platforms = member(feed, "platforms", "the feed", false);
  if (!platforms) return std::unexpected(platforms.error());
  if (!(*platforms)->is_object()) return std::unexpected(std::string("the update feed's \"platforms\" is not an object"));
  const auto entry = (*platforms)->find(std::string(update_target));
  if (entry == (*platforms)->end())
    return std::unexpected("the update feed offers version " + offer.version + " but no package for " +
                           std::string(update_target));
  if (!entry->is_object())
    return std::unexpected("the update feed's entry for " + std::string(update_target) + " is not an object");
  const std::string where = "the entry for " + std::string(update_target);
  auto url = string_member(*entry, "url", where);
  if (!url) return std::unexpected(url.error());
  auto signature = string_member(*entry, "signature", where);
  if (!signature) return std::unexpected(signature.error());
  offer.url = std::move(*url);
  offer.signature = std::move(*signature);
  return offer;
}

std::expected<Updater, std::string> Updater::build(const UpdaterConfig& config, std::string_view current_version,
                                                   fs::path program, std::string user_agent, UpdaterLimits limits,
                                                   std::shared_ptr<platform::Clock> clock) {
  if (config.endpoints.empty()) return std::unexpected(std::string("the update service has no feed endpoint"));
  if (auto v = parse_version(current_version); !v)
    return std::unexpected("the launcher's version \"" + std::string(current_version) +
                           "\" is not a semantic version: " + v.error());
  if (program.empty()) program = own_program();
  if (program.empty()) return std::unexpected(std::string("the launcher's own program file cannot be found"));
  platform::HttpClientOptions http;
  http.user_agent = std::move(user_agent);
  http.connect_timeout = std::chrono::seconds(30);
  // The package address comes from the feed, outside input: the client follows redirects to
  // http and https only, and here no more than five.
  http.max_redirects = 5;
  http.decode_content = true;
  // The client's low-speed rule stays, the store's: fewer than 1 KiB within the last minute ends
  // a download, so a package that drips a few bytes a second cannot hold its task for days; a
  // drip that passes it meets the get's deadline (http_get).
  // Where a download's 60-second window and its deadline are read; the real clock unless a
  // test gives its own.
  if (clock) http.clock = std::move(clock);
  auto client = platform::HttpClient::open(std::move(http));
  if (!client) return std::unexpected("the HTTP client could not start: " + client.error());
  Updater u;
  u.endpoints_ = config.endpoints;
  u.public_key_ = config.public_key;
  u.current_version_ = std::string(current_version);
  u.program_ = std::move(program);
  u.limits_ = limits;
  u.client_ = std::move(*client);
  return u;
}

std::expected<std::optional<UpdateOffer>, std::string> Updater::check() const {
  std::string last_error;
  for (const auto& endpoint : endpoints_) {
    auto body = http_get(*client_, endpoint, limits_.max_feed_bytes, "the update feed");
    if (!body) {
      last_error = body.error();
      continue;
    }
    return read_update_feed(*body, current_version_);
  }
  return std::unexpected(last_error);
}

std::expected<InstalledUpdate, std::string> InstalledUpdate::claim() {
  bool free = false;
  if (!g_installing.compare_exchange_strong(free, true)) return std::unexpected(std::string(update_install_running));
  InstalledUpdate slot;
  slot.held_ = true;
  return slot;
}

InstalledUpdate::InstalledUpdate(InstalledUpdate&& other) noexcept : held_(std::exchange(other.held_, false)) {}

InstalledUpdate& InstalledUpdate::operator=(InstalledUpdate&& other) noexcept {
  if (this != &other) {
    if (held_) g_installing.store(false);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

InstalledUpdate::~InstalledUpdate() {
  if (held_) g_installing.store(false);
}

std::expected<InstalledUpdate, std::string> Updater::download_and_install(const UpdateOffer& offer,
                                                                          const BeforeReplace& before_replace) const {
  auto slot = InstalledUpdate::claim();
  if (!slot) return std::unexpected(std::move(slot.error()));
  return download_and_install(std::move(*slot), offer, before_replace);
}

std::expected<InstalledUpdate, std::string> Updater::download_and_install(InstalledUpdate slot,
                                                                          const UpdateOffer& offer,
                                                                          const BeforeReplace& before_replace) const {
  // Key and signature first: a package that could not be proved is not worth fetching.
  if (public_key_.empty()) return std::unexpected(std::string("no update public key is configured"));
  auto key = minisign::parse_public_key_base64(public_key_);
  if (!key) return std::unexpected("the configured update public key is unusable: " + key.error());
  auto signature = minisign::parse_signature(offer.signature);
  if (!signature) return std::unexpected("the update's signature is unreadable: " + signature.error());
  if (signature->key_id != key->key_id)
    return std::unexpected("the update is signed with key " + minisign::key_id_text(signature->key_id) +
                           ", not with the launcher's update key " + minisign::key_id_text(key->key_id));
  // Refused here and proved with the rest below: a signature made for another version, offered
  // again under this one, would put that version in place.
  if (!names_word(signature->trusted_comment, offer.version))
    return std::unexpected("the update's signature was not made for version " + offer.version +
                           ": its trusted comment does not name that version");
  // Likewise for another platform's build: put in place here, it would never start again.
  if (!names_word(signature->trusted_comment, update_target))
    return std::unexpected("the update's signature was not made for " + std::string(update_target) +
                           ": its trusted comment does not name that platform");
  auto package = http_get(*client_, offer.url, limits_.max_package_bytes, "the update package");
  if (!package) return std::unexpected(package.error());
  if (auto proved = minisign::verify(*key, *signature, *package); !proved)
    return std::unexpected("the update package failed its signature check: " + proved.error());
  if (package->empty()) return std::unexpected(std::string("the update package is empty"));
  if (auto replaced = replace_program(program_, *package, before_replace); !replaced)
    return std::unexpected(replaced.error());
  return slot;
}

std::string restart_program(const fs::path& program) {
  return "could not restart the launcher: " + exec_with_instance_lock(program, own_arguments());
}

}  // namespace corbelwick::shell
