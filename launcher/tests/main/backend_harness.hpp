#pragma once
// The backend behind the shell's core, driven by the test thread: calls go in as the page's
// messages, and every reply and event the page would receive is kept in order.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "core.hpp"
#include "manual_loop.hpp"
#include "temp_dir.hpp"
#include "main/app_state.hpp"
#include "main/commands.hpp"
#include "shell/capability.hpp"

namespace corbelwick::launcher::test {

using Json = shell::Json;
using namespace std::chrono_literals;

using shell::test::ManualLoop;

// A private home for one test: the settings file's place, the game's saved-data folder
// ($XDG_DATA_HOME, restored afterwards) and an install folder, all in a fresh folder.
struct Home {
  corbelwick::test::TempDir dir;
  std::string saved_data = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  bool had_data = std::getenv("XDG_DATA_HOME") != nullptr;
  Home() { ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1); }
  ~Home() {
    if (had_data) {
      ::setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
  std::filesystem::path settings_path() const { return dir.path() / "config" / "settings.json"; }
  std::string game() const { return (dir.path() / "game").string(); }
  std::filesystem::path game_file() const {
    return dir.path() / "data" / "corbelwick" / "Saved" / "Config" / "Windows" / "GameUserSettings.ini";
  }
};

class PageSink final : public shell::detail::PageSink {
 public:
  void deliver(const std::string& message) override {
    raw.push_back(message);
    messages.push_back(Json::parse(message));
  }
  std::vector<std::string> raw;  // as the page receives them
  std::vector<Json> messages;
};

class Backend {
 public:
  explicit Backend(std::filesystem::path settings_path, Settings settings = default_settings()) {
    shell::AppContext ctx;
    ctx.identity.identifier = "com.corbelwick.launcher";
    ctx.capabilities = {{"default", {"main"}, shell::core_default_commands()}};
    shell::Builder builder;
    builder.invoke_handler = invoke_handler;
    inner_ = std::make_shared<shell::detail::AppInner>(std::move(ctx), std::move(builder));
    inner_->channel->attach(&loop, &sink);
    state = std::make_shared<AppState>();
    state->settings_path = std::move(settings_path);
    state->launcher_version = "0.2.1";
    state->settings = std::move(settings);
    shell::App(inner_).manage(state);
    for (const char* event : {"job", "job-done", "game"})
      call("event:listen", Json{{"event", event}, {"handler", std::string("h-") + event}}.dump());
  }
  ~Backend() {
    inner_->channel->close();
    inner_->tasks.shutdown(30s);
  }
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Sends the call as the page's API does (arguments as JSON text) and waits for its reply.
  Json call(const std::string& command, const std::string& args_text = "{}") {
    const std::string id = "t:" + std::to_string(++next_id_);
    const Json envelope{{"id", id}, {"cmd", command}, {"args", args_text}};
    EXPECT_TRUE(inner_->receive("main", envelope.dump()));
    Json reply;
    loop.run_until([&] {
      for (const auto& m : sink.messages)
        if (m["kind"] == "reply" && m["id"] == id) reply = m;
      return !reply.is_null();
    });
    return reply;
  }
  // The call's error text, or "" when it succeeded.
  std::string refusal(const std::string& command, const std::string& args_text = "{}") {
    const Json reply = call(command, args_text);
    return reply.value("ok", false) ? std::string() : reply.value("error", std::string("(no reply)"));
  }

  // Events of `name` received so far, payloads only, in order.
  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& m : sink.messages)
      if (m["kind"] == "event" && m["event"] == name) out.push_back(m["payload"]);
    return out;
  }
  // Pumps until the n-th "job-done" (counting from 1) has arrived, and gives it.
  Json wait_job_done(std::size_t n = 1) {
    loop.run_until([&] { return events("job-done").size() >= n; });
    const auto done = events("job-done");
    return done.size() >= n ? done[n - 1] : Json();
  }
  // Starts a job and waits for its end.
  Json run_job(const std::string& job) {
    const std::size_t before = events("job-done").size();
    const Json reply = call("start_job", Json{{"job", job}}.dump());
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    return wait_job_done(before + 1);
  }

  ManualLoop loop;
  PageSink sink;
  std::shared_ptr<AppState> state;

 private:
  std::shared_ptr<shell::detail::AppInner> inner_;
  int next_id_ = 0;
};

}  // namespace corbelwick::launcher::test
