// The sample game that scripts/demo publishes: it prints how it was started and, where a display
// is available, opens a small window with the same lines until the player closes it. The text
// of build.txt beside the program tells which build is running.

#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  const std::string text = describe(argc, argv);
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
