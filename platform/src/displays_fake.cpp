// Display readings given by their owner or by a JSON description: the screens of tests and of
// the test host.

#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/displays.hpp"

namespace corbelwick::platform {

namespace {

using nlohmann::json;

// A description that does not have the expected form; caught at the end of the parse.
struct BadDescription {
  std::string text;
};

// The place comes first, as in "monitors[0].device: expected a string"; parse_display_config turns
// the exception into its error value.
[[noreturn]] void bad(const std::string& where, const std::string& what) { throw BadDescription{where + ": " + what}; }

// The pointer refers into the object and lives only as long as it does. Null means the key is
// absent; a key holding JSON null still gives a pointer.
const json* member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An absent key reads as an empty string, but an explicit null is an error, unlike in
// optional_text_of.
std::string text_of(const json& object, const char* key, const std::string& where) {
  const json* v = member(object, key);
  if (v == nullptr) return {};
  if (!v->is_string()) bad(where + "." + key, "expected a string");
  return v->get<std::string>();
}

std::optional<std::string> optional_text_of(const json& object, const char* key, const std::string& where) {
  const json* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) bad(where + "." + key, "expected a string or null");
  return v->get<std::string>();
}

// The parser stores non-negative integers as unsigned, so they are tested first and the signed
// branch sees negatives. For a 32-bit unsigned Int, 4294967296 fails the first test and -1 the
// second, and both fall through to bad, as does 1.0.
template <class Int>
Int integer(const json& v, const std::string& where) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(u);
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= static_cast<std::int64_t>(std::numeric_limits<Int>::min()) &&
        i <= static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
      return static_cast<Int>(i);
    }
  }
  bad(where, "expected an integer in range");
}

// A size of 0 accepts an array of any length. The result is the argument itself, so it must
// outlive the use.
const json& array_of(const json& v, std::size_t size, const std::string& where) {
  if (!v.is_array() || (size != 0 && v.size() != size)) {
    bad(where, size == 0 ? "expected an array" : "expected an array of " + std::to_string(size));
  }
  return v;
}

const json& object_of(const json& v, const std::string& where) {
  if (!v.is_object()) bad(where, "expected an object");
  return v;
}

// The four numbers are edges, left, top, right, bottom, not a width and height: a 1920x1080 screen
// to the right of another is [1920, 0, 3840, 1080].
DisplayRect rect_of(const json& object, const char* key, const std::string& where) {
  const json* v = member(object, key);
  if (v == nullptr) return {};
  const std::string at = where + "." + key;
  const json& a = array_of(*v, 4, at);
  return {integer<std::int32_t>(a[0], at), integer<std::int32_t>(a[1], at), integer<std::int32_t>(a[2], at),
          integer<std::int32_t>(a[3], at)};
}

DisplayDevice device_of(const json& v, const std::string& where) {
  const json& o = object_of(v, where);
  DisplayDevice out;
  out.name = text_of(o, "name", where);
  out.string = text_of(o, "string", where);
  if (const json* flags = member(o, "flags")) out.state_flags = integer<std::uint32_t>(*flags, where + ".flags");
  out.id = text_of(o, "id", where);
  return out;
}

// The elements of an optional array member.
const json& list_of(const json& object, const char* key, const std::string& where) {
  // Static because the function returns a reference, which must outlast the call.
  static const json empty = json::array();
  const json* v = member(object, key);
  if (v == nullptr) return empty;
  return array_of(*v, 0, where + "." + key);
}

DisplayConfig config_of(const json& root) {
  const json& top = object_of(root, "description");
  DisplayConfig out;
  std::size_t i = 0;
  for (const json& m : list_of(top, "monitors", "")) {
    const std::string where = "monitors[" + std::to_string(i++) + "]";
    // A null entry keeps its place in the list as a monitor without information, so the entries
    // after it keep their positions.
    if (m.is_null()) {
      out.monitors.emplace_back(std::nullopt);
      continue;
    }
    const json& o = object_of(m, where);
    out.monitors.emplace_back(MonitorInfo{text_of(o, "device", where), rect_of(o, "monitor", where),
                                          rect_of(o, "work", where)});
  }
  const json* paths = member(top, "paths");
  // An explicit null leaves out.paths as DisplayConfig creates it, while a missing key gives a
  // list that is present but empty.
  if (paths == nullptr || !paths->is_null()) {
    out.paths.emplace();
    i = 0;
    for (const json& p : list_of(top, "paths", "")) {
      const std::string where = "paths[" + std::to_string(i++) + "]";
      const json& o = object_of(p, where);
      out.paths->push_back(DisplayPath{optional_text_of(o, "source", where), optional_text_of(o, "target", where)});
    }
  }
  i = 0;
  for (const json& a : list_of(top, "adapters", "")) {
    const std::string where = "adapters[" + std::to_string(i++) + "]";
    DisplayAdapter adapter;
    adapter.device = device_of(a, where);
    std::size_t k = 0;
    // Reading members of the adapter is sound here because device_of has already rejected anything
    // but an object.
    for (const json& m : list_of(a, "monitors", where)) {
      adapter.monitors.push_back(device_of(m, where + ".monitors[" + std::to_string(k++) + "]"));
    }
    k = 0;
    for (const json& m : list_of(a, "modes", where)) {
      const std::string at = where + ".modes[" + std::to_string(k++) + "]";
      const json& size = array_of(m, 2, at);
      adapter.modes.push_back(ModeSize{integer<std::uint32_t>(size[0], at), integer<std::uint32_t>(size[1], at)});
    }
    out.adapters.push_back(std::move(adapter));
  }
  return out;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  std::ostringstream text;
  // An empty file sets the fail bit on text only, so the result is an empty string, which the
  // parser then refuses as not JSON.
  text << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return std::move(text).str();
}

// Reads and parses the file again at each reading, so an edit shows up at the next one. A file
// that has gone or no longer parses gives a default DisplayConfig, as read has no way to report an
// error.
class FileDisplayLayer final : public DisplayLayer {
 public:
  explicit FileDisplayLayer(std::filesystem::path path) : path_(std::move(path)) {}
  [[nodiscard]] DisplayConfig read() const override {
    const auto text = read_file(path_);
    if (!text) return {};
    auto config = parse_display_config(*text);
    return config ? std::move(*config) : DisplayConfig{};
  }

 private:
  std::filesystem::path path_;
};

}  // namespace

DisplayConfig FixedDisplayLayer::read() const {
  // The copy to return is made before the lock is released, so a set on another thread can't
  // change it halfway.
  const std::lock_guard lock(mutex_);
  return config_;
}

void FixedDisplayLayer::set(DisplayConfig config) {
  const std::lock_guard lock(mutex_);
  config_ = std::move(config);
}

std::expected<DisplayConfig, std::string> parse_display_config(std::string_view json_text) {
  // With exceptions turned off, malformed text comes back as a discarded value rather than a
  // throw.
  const json root = json::parse(json_text, nullptr, false);
  if (root.is_discarded()) return std::unexpected("display description: not JSON");
  try {
    return config_of(root);
  } catch (const BadDescription& e) {
    return std::unexpected("display description: " + e.text);
  }
}

std::expected<std::unique_ptr<DisplayLayer>, std::string> file_display_layer(std::filesystem::path path) {
  const auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  // This parse only checks the description, so that a bad one is reported at creation; its result
  // is dropped and the layer reads the file for itself.
  if (auto config = parse_display_config(*text); !config) return std::unexpected(config.error());
  return std::make_unique<FileDisplayLayer>(std::move(path));
}

}  // namespace corbelwick::platform
