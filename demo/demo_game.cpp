// The sample game that scripts/demo publishes: it prints how it was started and, where a display
// is available, opens a small window with the same lines until the player closes it. The text
// of build.txt beside the program tells which build is running. Like the game, it keeps the
// display choice it was started with in its own GameUserSettings.ini, where the launcher's
// display row reads it back.

#include <gtk/gtk.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

std::string build_label() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  std::ifstream in(self.parent_path() / "build.txt");
  std::string line;
  if (ec || !std::getline(in, line)) return "unknown build";
  return line;
}

std::string describe(int argc, char** argv) {
  std::ostringstream text;
  text << "corbelwick demo game: " << build_label() << "\n";
  std::error_code ec;
  text << "working folder: " << fs::current_path(ec).string() << "\n";
  if (argc <= 1) text << "no arguments\n";
  for (int i = 1; i < argc; ++i) text << "argument " << i << ": " << argv[i] << "\n";
  return text.str();
}

// The display choice the launcher passes: all four arguments, each valid, or none at all.
struct DisplayChoice {
  std::string screen_id;
  std::int32_t screen_index = -1;
  int fullscreen_mode = 1;  // the game's numbers: 0 exclusive fullscreen, 1 borderless, 2 windowed
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

template <typename Number>
bool read_number(std::string_view text, Number& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

std::optional<DisplayChoice> display_choice(int argc, char** argv) {
  DisplayChoice choice;
  bool screen = false, index = false, mode = false, size = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::size_t equals = arg.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = arg.substr(0, equals + 1);
    const std::string_view v = arg.substr(equals + 1);
    if (name == "-CorbelwickScreen=") {
      // A line break would end the key's line in the file early.
      if (v.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
      choice.screen_id = v;
      screen = true;
    } else if (name == "-CorbelwickScreenIndex=") {
      if (!read_number(v, choice.screen_index)) return std::nullopt;
      index = true;
    } else if (name == "-CorbelwickWindow=") {
      if (v == "fullscreen") choice.fullscreen_mode = 0;
      else if (v == "borderless") choice.fullscreen_mode = 1;
      else if (v == "windowed") choice.fullscreen_mode = 2;
      else return std::nullopt;
      mode = true;
    } else if (name == "-CorbelwickResolution=") {
      const std::size_t x = v.find('x');
      if (x == std::string_view::npos || !read_number(v.substr(0, x), choice.width) ||
          !read_number(v.substr(x + 1), choice.height)) {
        return std::nullopt;
      }
      size = true;
    }
  }
  if (!(screen && index && mode && size)) return std::nullopt;
  return choice;
}

// The game's settings file in its saved folder, where the launcher reads it: under the user's
// data folder, as the launcher finds that folder.
std::optional<fs::path> settings_path() {
  fs::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    data = fs::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return data / "corbelwick" / "Saved" / "Config" / "Windows" / "GameUserSettings.ini";
}

// Writes the choice as the game's settings (a new file beside it, then renamed over it); the
// text says where, or why not.
std::string save_display_choice(const DisplayChoice& choice) {
  const auto path = settings_path();
  if (!path) return "display settings not saved: no home folder\n";
  const fs::path partial = path->string() + ".tmp";
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << "[/Script/CorbelwickGame.CorbelwickGameUserSettings]\n"
        << "DisplayID=" << choice.screen_id << "\n"
        << "DisplayIndex=" << choice.screen_index << "\n"
        << "FullscreenMode=" << choice.fullscreen_mode << "\n"
        << "ResolutionSizeX=" << choice.width << "\n"
        << "ResolutionSizeY=" << choice.height << "\n"
        << "bWindowModeChosen=True\n";
    out.close();
    if (!out) return "display settings not saved: cannot write " + partial.string() + "\n";
  }
  fs::rename(partial, *path, ec);
  if (ec) return "display settings not saved: " + ec.message() + "\n";
  return "display settings saved to " + path->string() + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string text = describe(argc, argv);
  if (const auto choice = display_choice(argc, argv)) text += save_display_choice(*choice);
  std::cout << text << std::flush;
  // The launcher passes display choices as arguments; GTK must not read them as its own.
  int no_argc = 0;
  char** no_argv = nullptr;
  if (!gtk_init_check(&no_argc, &no_argv)) return 0;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "corbelwick demo game");
  gtk_window_set_default_size(GTK_WINDOW(window), 520, 240);
  GtkWidget* label = gtk_label_new((text + "\nClose this window to end the game.").c_str());
  gtk_widget_set_margin_start(label, 24);
  gtk_widget_set_margin_end(label, 24);
  gtk_container_add(GTK_CONTAINER(window), label);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
