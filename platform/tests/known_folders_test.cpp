// The per-user folders: which environment values count, and the run-time folder's privacy.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/known_folders.hpp"
#include "temp_dir.hpp"

namespace corbelwick::platform {
namespace {

namespace fs = std::filesystem;

// Sets environment values for one test and puts the old ones back.
class ScopedEnv {
 public:
  // Only the first call for a name saves the old value, so setting it twice cannot replace the
  // real value with a test's own. nullopt removes the variable, which is a different case from
  // setting it to "".
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // Copied into a string before the change below, since setenv or unsetenv may invalidate the
      // pointer getenv returned.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Runs even when a failed ASSERT returns early from the test. A saved nullopt means the variable
  // did not exist, so it is removed again, not left empty.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(KnownFolders, ConfigAndDataHomesFollowTheirVariableElseHome) {
  struct Case {
    // Goes into both XDG variables, so one row checks both lookups: "/cfg" comes back unchanged
    // from each, while the fallbacks under HOME differ.
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> config;  // nullopt: fails
    std::optional<std::string> data;
  };
  const Case cases[] = {
      {"/cfg", "/home/u", "/cfg", "/cfg"},
      {"relative", "/home/u", "/home/u/.config", "/home/u/.local/share"},  // not absolute: ignored
      {"", "/home/u", "/home/u/.config", "/home/u/.local/share"},
      {std::nullopt, "/home/u", "/home/u/.config", "/home/u/.local/share"},
      {"/cfg", std::nullopt, "/cfg", "/cfg"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "home/u", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string where = "XDG=" + c.xdg.value_or("<unset>") + " HOME=" + c.home.value_or("<unset>");
    // Lives for one row, so each row starts from the environment the test was started with.
    ScopedEnv env;
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    const auto config = config_home();
    const auto data = data_home();
    if (c.config) {
      ASSERT_TRUE(config) << where;
      EXPECT_EQ(*config, fs::path(*c.config)) << where;
      ASSERT_TRUE(data) << where;
      EXPECT_EQ(*data, fs::path(*c.data)) << where;
    } else {
      ASSERT_FALSE(config) << where;
      // A relative HOME such as "home/u" gives the same text as an unset one.
      EXPECT_EQ(config.error().text, "the home folder is unknown: HOME is not set") << where;
      EXPECT_FALSE(data) << where;
    }
  }
}

TEST(KnownFolders, RuntimeFolderIsPrivateAndNeverALink) {
  const test::TempDir tmp;
  const fs::path& runtime = tmp.path();
  // Declared after tmp and so destroyed before it: the variable is restored before the folder
  // object goes.
  ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", runtime.string());

  // Made when missing, 0700.
  auto made = runtime_folder("com.example.new");
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(*made, runtime / "com.example.new");
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // One that others may enter is closed.
  const fs::path lax = runtime / "com.example.lax";
  ASSERT_EQ(::mkdir(lax.c_str(), 0777), 0);
  // The umask cuts the mode given to mkdir, for example 0777 to 0755 under 022; chmod is not cut.
  ASSERT_EQ(::chmod(lax.c_str(), 0777), 0);
  ASSERT_TRUE(runtime_folder("com.example.lax"));
  ASSERT_EQ(::stat(lax.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link in its place is refused, and what it points to is left alone.
  const fs::path target = runtime / "elsewhere";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(target.c_str(), (runtime / "com.example.link").c_str()), 0);
  auto linked = runtime_folder("com.example.link");
  // The target is a real folder made by this same user, so it is the link itself that is refused.
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text, (runtime / "com.example.link").string() + ": not a folder of this user");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Following the link and tightening the mode, as for the lax folder, would have left 0700 here.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

}  // namespace
}  // namespace corbelwick::platform
