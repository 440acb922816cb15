// The commands answered on the spot, through the dispatcher: every refusal in its order, the
// shell's argument errors before them, and nothing written while refusing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "backend_harness.hpp"
#include "temp_dir.hpp"

namespace corbelwick::launcher {
namespace {

namespace fs = std::filesystem;
using test::Backend;
using test::Json;

// A body that is not built yet: a row of the table that used it must refuse and change nothing.
void not_ready_command(shell::App&, const shell::Invocation& call) {
  call.responder.reject(std::string(call.command) + " is not available in this build yet");
}

// Only the install folder differs from the defaults, and it is set in memory alone, so a settings
// file found later must come from a command.
Settings with_dir(std::string dir) {
  Settings s = default_settings();
  s.installDir = std::move(dir);
  return s;
}

// Leaves a record that exists but does not parse, which the commands must tell apart from a folder
// without any record.
void damage_install_record(const std::string& root) {
  fs::create_directories(fs::path(root) / ".corbelwick");
  std::ofstream(fs::path(root) / ".corbelwick" / "installed.json") << "{not json";
}

TEST(Commands, RefuseInTheirOrderAndWriteNothing) {
  test::Home home;
  // The backend gets the settings path without creating anything there, and the checks on the
  // config folder below depend on that.
  Backend b(home.settings_path(), with_dir(home.game()));
  const std::string long_dir = "/" + std::string(119, 'x');  // 120 characters
  const std::string too_long = "/" + std::string(119, 'x') + "é";  // 121 characters, 122 bytes
  struct Case {
    const char* command;
    std::string args;
    std::string refusal;  // a prefix for the shell's argument errors
  };
  // Builds only the start of the shell's message. The idle rows compare by prefix, so any text
  // after the reason does not matter.
  const auto arg_error = [](const char* command, const char* reason) {
    return std::string("the arguments of ") + command + " could not be read: " + reason;
  };
  // Job and channel names must match exactly, so "Verify" and "Beta" are unknown. Wrong types,
  // missing members and duplicates are refused by the shell, before the command sees a value. The
  // path of 524,288 slashes is absolute and so passes the first path check, then fails on its
  // length.
  const Case idle[] = {
      {"start_job", R"({"job":"Verify"})", "unknown job Verify"},
      {"start_job", R"({"job":"../../etc/passwd"})", "unknown job ../../etc/passwd"},
      {"start_job", R"({"job":""})", "unknown job "},
      {"start_job", R"({})", arg_error("start_job", "missing field `job`")},
      {"start_job", R"({"job":7})", arg_error("start_job", "invalid type: integer `7`, expected a string")},
      {"start_job", R"({"job":null})", arg_error("start_job", "invalid type: null, expected a string")},
      {"start_job", R"({"job":"verify","job":"update"})", arg_error("start_job", "duplicate field `job`")},
      {"set_channel", R"({"channel":"Beta"})", "unknown channel Beta"},
      {"set_channel", R"({"channel":["beta"]})", arg_error("set_channel", "invalid type: sequence, expected a string")},
      {"set_install_dir", R"({"path":"C:\\Games"})", "Pick a full folder path"},
      {"set_install_dir", R"({"path":"games/corbelwick"})", "Pick a full folder path"},
      {"set_install_dir", R"({"path":""})", "Pick a full folder path"},
      {"set_install_dir", R"({"path":"/games\u0000/etc"})", "Pick a full folder path"},
      {"set_install_dir", Json{{"path", too_long}}.dump(),
       "Pick a folder with a shorter path (at most 120 characters): Windows limits a file's full path to 260"},
      {"set_install_dir", Json{{"path", std::string(1 << 19, '/')}}.dump(),
       "Pick a folder with a shorter path (at most 120 characters): Windows limits a file's full path to 260"},
      {"set_install_dir", R"({"path":{"p":1}})", arg_error("set_install_dir", "invalid type: map, expected a string")},
      {"launch_rocket", "{}", "command launch_rocket not found"},
      {"Status", "{}", "command Status not found"},
  };
  for (const auto& c : idle) {
    const std::string got = b.refusal(c.command, c.args);
    // Both texts are cut in the failure message because one row carries a path of half a megabyte.
    EXPECT_TRUE(got.starts_with(c.refusal)) << c.command << " " << c.args.substr(0, 80) << "\n got: " << got.substr(0, 200);
    EXPECT_FALSE(got.empty()) << c.command;
  }
  // Looks at the folder above the settings file, so even creating an empty config folder would
  // count as a write.
  EXPECT_FALSE(fs::exists(home.settings_path().parent_path())) << "nothing refused writes the settings";
  EXPECT_FALSE(b.state->current_job);

  // The game is playing: only a verify may start. The argument error still comes first.
  b.state->playing->store(true);
  // The additional nested member is ignored, so the call gets as far as the check for the running
  // game.
  EXPECT_EQ(b.refusal("start_job", R"({"job":"update","more":[1,{"x":null}]})"), "Close the game first");
  EXPECT_EQ(b.refusal("start_job", R"({"job":"uninstall"})"), "Close the game first");
  EXPECT_TRUE(b.refusal("start_job", R"({"jobs":"verify"})").starts_with(arg_error("start_job", "missing field")));
  // Cleared again so that the next group meets only the running job and not the game as well.
  b.state->playing->store(false);

  // A job runs (the slot is filled as start_job fills it).
  b.state->current_job = JobKind::Verify;
  // The order of checks differs by command. start_job and set_channel look at the name first, so
  // an unknown one is reported even while busy. set_install_dir reports the running task first,
  // even for a relative path that would be refused anyway.
  const Case busy[] = {
      {"start_job", R"({"job":"update"})", "busy: verify"},
      {"start_job", R"({"job":"nope"})", "unknown job nope"},
      {"set_channel", R"({"channel":"beta"})", "Wait for the current task to finish"},
      {"set_channel", R"({"channel":"nightly"})", "unknown channel nightly"},
      {"set_install_dir", R"({"path":"relative"})", "Wait for the current task to finish"},
      {"set_install_dir", Json{{"path", long_dir}}.dump(), "Wait for the current task to finish"},
  };
  for (const auto& c : busy) EXPECT_EQ(b.refusal(c.command, c.args), c.refusal) << c.command << " " << c.args;
  // A refused start must not overwrite the slot, or the status would name the wrong job.
  EXPECT_EQ(b.state->current_job, JobKind::Verify) << "the running job is not disturbed";
  b.state->current_job.reset();
  EXPECT_FALSE(fs::exists(home.settings_path().parent_path()));

  // The commands whose bodies come with later work answer, and change nothing.
  std::vector<std::string> names;
  for (const Command& command : command_table()) {
    names.emplace_back(command.name);
    if (command.handler == not_ready_command) {
      EXPECT_EQ(b.refusal(std::string(command.name)), std::string(command.name) + " is not available in this build yet");
    }
  }
  // Sorted because only the set of names matters here, not their order in the table. A command
  // added to or taken from the table has to be changed in this list too.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"check_update", "display_status", "launch_game", "launcher_update_check",
                                             "launcher_update_install", "set_channel", "set_display",
                                             "set_install_dir", "start_job", "status", "stop_job"}));
  EXPECT_FALSE(fs::exists(home.settings_path().parent_path()));
}

TEST(Commands, SetInstallDirTestsTheCurrentFolderUnlessThePathIsTheSame) {
  test::Home home;
  Backend b(home.settings_path(), with_dir(home.game()));
  // The record lies in the folder now configured, not in the one asked for: leaving a folder whose
  // record cannot be read is what gets refused.
  damage_install_record(home.game());
  // "/elsewhere" is a valid full path, so the refusal can only come from the damaged record.
  EXPECT_EQ(b.refusal("set_install_dir", R"({"path":"/elsewhere"})"),
            "The install record in the current folder is damaged: Uninstall clears it (the game files stay for you "
            "to delete), then pick the new folder");
  EXPECT_FALSE(fs::exists(home.settings_path()));

  // The same folder written another way: no look at the record, the text stored as sent.
  const std::string same = home.game() + "//./";
  // The doubled slash and the "." name the same folder, so the call succeeds although the record
  // is still damaged. The comparison is made on a cleaned form, but the text is stored uncleaned.
  EXPECT_EQ(b.refusal("set_install_dir", Json{{"path", same}}.dump()), "");
  EXPECT_EQ(settings_snapshot(*b.state).installDir, same);
  // Read back from disk, since the line above only shows the copy in memory.
  EXPECT_EQ(load_settings(home.settings_path()).installDir, same);

  // Takes the damaged record away, so that the calls below can move to other folders.
  fs::remove_all(home.game());
  // One slash, 118 letters and an accented letter of two bytes make 120 characters in 121 bytes. A
  // limit counted in bytes would refuse this path.
  const std::string dir120 = "/" + std::string(118, 'x') + "é";
  EXPECT_EQ(b.refusal("set_install_dir", Json{{"path", dir120}}.dump()), "") << "120 characters, 121 bytes";
  EXPECT_EQ(b.refusal("set_install_dir", R"({"path":"/games/../corbelwick"})"), "");
  // The ".." is accepted and kept as typed instead of being resolved to "/corbelwick".
  EXPECT_EQ(load_settings(home.settings_path()).installDir, "/games/../corbelwick");
}

TEST(Commands, SetChannelMarksTheChoiceEvenForTheSameChannel) {
  test::Home home;
  Backend b(home.settings_path(), with_dir(home.game()));
  // An unknown member does not make the call fail, and success carries null as its value.
  EXPECT_EQ(b.call("set_channel", R"({"channel":"stable","ignored":true})")["value"], Json());
  const Settings saved = load_settings(home.settings_path());
  EXPECT_EQ(saved.channel, "stable");
  // The flag is saved too, so that a channel picked on purpose can be told from the default even
  // when the name is the same.
  EXPECT_TRUE(saved.channelChosen);
  EXPECT_EQ(b.refusal("set_channel", R"({"channel":"beta"})"), "");
  EXPECT_EQ(settings_snapshot(*b.state).channel, "beta");
  // Compares the whole record, so a member that is changed in memory but not written would show
  // up.
  EXPECT_EQ(load_settings(home.settings_path()), settings_snapshot(*b.state));
}

TEST(Commands, StatusReportsInItsMemberOrder) {
  test::Home home;
  ::setenv("CORBELWICK_STORE", "/srv/store", 1);
  Backend b(home.settings_path(), with_dir(home.game()));
  // The page is told only how many keys there are, so the key's content plays no part here.
  b.state->trusted_keys.emplace("abcd0123", VerifyingKey{});
  const Json view = b.call("status")["value"];
  std::vector<std::string> keys;
  // Walks the members in the order the reply holds them, so moving one in the status code fails
  // the comparison below.
  for (const auto& [k, v] : view.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"installDir", "defaultInstallDir", "channel", "store", "storeIsDefault",
                                            "installed", "installedError", "busy", "playing", "launcherVersion",
                                            "launcherNotice", "platform", "freeBytes", "trustedKeys", "savedDir"}));
  EXPECT_EQ(view["installDir"], home.game());
  // This and the saved-data folder follow XDG_DATA_HOME, which Home points into the test's own
  // folder.
  EXPECT_EQ(view["defaultInstallDir"], (home.dir.path() / "data" / "Programs" / "corbelwick").string());
  EXPECT_EQ(view["savedDir"], (home.dir.path() / "data" / "corbelwick" / "Saved").string());
  EXPECT_EQ(view["store"], "/srv/store");
  EXPECT_EQ(view["storeIsDefault"], false);
  EXPECT_EQ(view["installed"], Json());
  // With no record at all both members are null. A damaged record differs only in this one.
  EXPECT_EQ(view["installedError"], Json());
  EXPECT_EQ(view["busy"], Json());
  EXPECT_EQ(view["platform"], "win-x64");
  EXPECT_EQ(view["launcherVersion"], "0.2.1");
  EXPECT_TRUE(view["freeBytes"].is_number_unsigned()) << "measured on the first existing folder above";
  EXPECT_EQ(view["trustedKeys"], 1);

  damage_install_record(home.game());
  const Json damaged = b.call("status")["value"];
  EXPECT_EQ(damaged["installed"], Json());
  EXPECT_TRUE(damaged["installedError"].is_string()) << damaged.dump();
  // A record that is not a regular file is damaged too, not "nothing installed".
  fs::remove(fs::path(home.game()) / ".corbelwick" / "installed.json");
  // create_symlink does not replace an existing file, hence the removal just before. The device
  // never ends, so reading it as a record would not finish: its type has to be checked first.
  fs::create_symlink("/dev/zero", fs::path(home.game()) / ".corbelwick" / "installed.json");
  const Json not_a_file = b.call("status")["value"];
  EXPECT_EQ(not_a_file["installed"], Json());
  EXPECT_EQ(not_a_file["installedError"], Json("the build data is malformed: installed.json: not a regular file"));

  // While a job runs the record is not read.
  b.state->current_job = JobKind::Repair;
  const Json busy = b.call("status")["value"];
  // The unreadable record is still in place, so a null here shows that it was not looked at.
  EXPECT_EQ(busy["installedError"], Json());
  EXPECT_EQ(busy["busy"], "repair");
  ::unsetenv("CORBELWICK_STORE");
  // The same backend now gives another answer, so the variable is read for each status call and
  // not kept from the start.
  EXPECT_EQ(b.call("status")["value"]["storeIsDefault"], true);
}

TEST(Commands, StopJobRaisesTheFlagAndStartJobClearsIt) {
  test::Home home;
  Backend b(home.settings_path(), with_dir(home.game()));
  EXPECT_EQ(b.call("stop_job")["value"], Json());
  // The flag goes up although no job is running. A start that did not clear it would hand the new
  // job a stop request left from before.
  EXPECT_TRUE(b.state->stop_requested->load());
  // A verify of nothing installed ends at once with the verification's own refusal.
  const Json done = b.run_job("verify");
  EXPECT_FALSE(b.state->stop_requested->load());
  // The whole text is compared, which pins the member order of the event. The job counts as
  // failed, not as cancelled, although a stop was asked for before it began.
  EXPECT_EQ(done.dump(), R"({"job":"verify","ok":false,"cancelled":false,"message":"nothing is installed here","bad":[]})");
  EXPECT_FALSE(current_job(*b.state));
  // The second start would be refused as busy if the first job had not freed the slot. Repair
  // words its own refusal, without "here".
  EXPECT_EQ(b.run_job("repair")["message"], "nothing is installed");
}

}  // namespace
}  // namespace corbelwick::launcher
