/*
 * Turns the settings file's text into a Settings record and back, and derives the per-user
 * folders. Reading goes through a field table, while writing builds the document by hand, so a
 * member added to the record has to be added to both. Loading swaps any read or parse failure for
 * the complete defaults, so a damaged file never yields a half-filled record.
 */
#include "main/settings.hpp"

#include <array>

#include "format/json_reader.hpp"
#include "main/text.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"

namespace corbelwick::launcher {

namespace fs = std::filesystem;

fs::path local_data_dir() {
  auto data = platform::data_home();
  return data ? std::move(*data) : fs::path();
}

fs::path default_install_dir() { return local_data_dir() / "Programs" / "corbelwick"; }

fs::path game_saved_dir() { return local_data_dir() / "corbelwick" / "Saved"; }

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

Settings default_settings() {
  Settings s;
  s.installDir = path_text(default_install_dir());
  s.channel = std::string(kDefaultChannel);
  return s;
}

namespace {

using json::Field;
using json::Reader;

void read_install_dir(Reader& r, Settings& s) { json::read_string_field(r, s.installDir); }
void read_channel(Reader& r, Settings& s) { json::read_string_field(r, s.channel); }
void read_channel_chosen(Reader& r, Settings& s) { json::read_bool_field(r, s.channelChosen); }
void read_store(Reader& r, Settings& s) { json::read_optional_string_field(r, s.store); }
void read_display(Reader& r, Settings& s) {
  // The first byte decides: of the JSON values only null begins with 'n', so the rest must be
  // "ull"; anything else goes to the Choice reader.
  if (r.peek_ws() == 'n') {
    r.advance();
    r.expect_ident("ull");
    s.display.reset();
    return;
  }
  read_choice(r, s.display.emplace());
}

// The count is repeated in the text that read_settings passes to read_record; change both
// together.
constexpr std::array<Field<Settings>, 5> kSettingsFields{{
    {"installDir", read_install_dir, false},
    {"channel", read_channel, false},
    {"channelChosen", read_channel_chosen, true},
    {"store", read_store, true},
    {"display", read_display, true},
}};

void read_settings(Reader& r, Settings& s) {
  json::read_record(r, s, "struct Settings", "struct Settings with 5 elements", kSettingsFields);
}

}  // namespace

std::expected<Settings, std::string> parse_settings(std::string_view text) {
  return json::run_reader<Settings>(text, read_settings);
}

Settings load_settings(const fs::path& path) {
  auto bytes = platform::read_regular_file(path, kSettingsFileMax);
  if (!bytes) return default_settings();
  auto parsed = parse_settings(*bytes);
  if (!parsed) return default_settings();
  return std::move(*parsed);
}

std::string settings_file_text(const Settings& settings) {
  nlohmann::ordered_json doc;
  doc["installDir"] = settings.installDir;
  doc["channel"] = settings.channel;
  doc["channelChosen"] = settings.channelChosen;
  if (settings.store) doc["store"] = *settings.store;
  if (settings.display) doc["display"] = choice_to_json(*settings.display);
  // With the replace handler a string that is not UTF-8 is written with U+FFFD; the default
  // handler would throw.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace corbelwick::launcher
