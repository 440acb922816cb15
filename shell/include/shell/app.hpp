#pragma once
// What an application registers with the shell, and the handle through which it reaches the
// shell while it runs: events to the page, managed state, the task runtime, the data folder and
// the window.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/task_runtime.hpp"

namespace corbelwick::shell {

// Keeps members in the order they were written, so replies and events reach the page as the
// backend built them.
using Json = nlohmann::ordered_json;

namespace detail {
class Channel;
}

// Answers one page call, once: now or later, from any thread. Later answers are ignored.
class Responder {
 public:
  void resolve(Json value) const;
  void reject(std::string message) const;

  // For the transports and tests: `send(ok, value-or-message)` runs at most once.
  explicit Responder(std::function<void(bool ok, Json value)> send);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class App;

struct Invocation {
  std::string command;
  Json args;              // always a JSON object
  std::string args_text;  // the same object as the page wrote it, for readers that must see
                          // every member (a duplicated one included) in its written order
  Responder responder;
};

// The application's command dispatcher: true when it took the call (and answers it now or later),
// false when it does not know the command; the shell then refuses the call, naming the command.
using InvokeHandler = std::function<bool(App& app, Invocation call)>;
// Runs once on the window's thread after the window exists; an error is fatal.
using SetupHandler = std::function<std::expected<void, std::string>(App& app)>;
// Runs on the window's thread each time the program is started again.
using SecondInstanceHandler =
    std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;

// A window as the application may steer it. Calls are made on the window's thread.
class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  virtual std::string_view label() const = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
};

namespace detail {
struct AppInner;
}

// A cheap, copyable handle of the running application. Copies may be kept by other threads; once
// the window is gone, events and answers sent through them go nowhere.
class App {
 public:
  explicit App(std::shared_ptr<detail::AppInner> inner) : inner_(std::move(inner)) {}

  const AppContext& context() const;

  // Sends an event to the page's listeners of `event`. Any thread; events reach the page in the
  // order in which they were emitted.
  void emit(std::string_view event, Json payload) const;

  // Runs `work` on the window's thread, after what was queued before it.
  void run_on_main_thread(std::function<void()> work) const;

  TaskRuntime& tasks() const;

  // The per-user application data folder: $XDG_CONFIG_HOME (else ~/.config) joined with the
  // application identifier. It is not created here.
  std::expected<std::filesystem::path, std::string> app_data_dir() const;

  // The window of that label, or null. Only on the window's thread.
  WindowHandle* window(std::string_view label) const;

  // Managed state: one shared object per type, registered once.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }

  detail::AppInner& inner() const { return *inner_; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;

  std::shared_ptr<detail::AppInner> inner_;
};

std::expected<std::filesystem::path, std::string> app_data_dir_for(std::string_view identifier);

// What the application registers before the shell runs.
struct Builder {
  SecondInstanceHandler on_second_instance;  // set: only one instance runs
  bool dialogs = false;                      // the folder picker and the message box
  InvokeHandler invoke_handler;
  SetupHandler setup;

  Builder& single_instance(SecondInstanceHandler handler) {
    on_second_instance = std::move(handler);
    return *this;
  }
  Builder& with_dialogs() {
    dialogs = true;
    return *this;
  }
  Builder& invoke(InvokeHandler handler) {
    invoke_handler = std::move(handler);
    return *this;
  }
  Builder& on_setup(SetupHandler handler) {
    setup = std::move(handler);
    return *this;
  }
};

// Why the shell did not run to the end.
struct RunError {
  enum class Stage {
    Build,  // the application could not be built (instance lock, display, transport)
    Setup,  // the setup step failed
  };
  Stage stage;
  std::string message;
};

}  // namespace corbelwick::shell
