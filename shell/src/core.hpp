#pragma once
// The transport-independent heart of the shell: routes the page's calls (capability check, the
// shell's own commands, the application's dispatcher), keeps the page's event listeners and
// carries answers and events back to the page in order, on the window's thread.

#include <expected>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>

#include "shell/app.hpp"

namespace corbelwick::shell::detail {

// Runs posted work on the window's thread, in the order posted. post() may be called from any
// thread.
class EventLoop {
 public:
  virtual ~EventLoop() = default;
  virtual void post(std::function<void()> work) = 0;
};

// Takes one message for the page; called on the window's thread.
class PageSink {
 public:
  virtual ~PageSink() = default;
  virtual void deliver(const std::string& message) = 0;
};

struct OpenDialogRequest {
  std::string title;
  std::string start_folder;
  bool directory = false;
  bool multiple = false;
};

struct AskDialogRequest {
  std::string message;
  std::string title;
  std::string kind;  // "info", "warning" or "error"
  std::string ok_label;
  std::string cancel_label;
  bool with_cancel = true;
};

// Native dialogs, opened on the window's thread; `done` runs there too.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // `done` gets the chosen path (an array of paths when several may be chosen), or null.
  virtual void open(const OpenDialogRequest& request, std::function<void(Json)> done) = 0;
  virtual void ask(const AskDialogRequest& request, std::function<void(bool)> done) = 0;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual WindowHandle* window(std::string_view label) = 0;
};

// The way to the page. Closed when the window is gone: later sends are dropped.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  void attach(EventLoop* loop, PageSink* sink);
  void close();
  void post(std::function<void()> work);
  void send(std::string message);

 private:
  std::mutex mutex_;
  EventLoop* loop_ = nullptr;
  PageSink* sink_ = nullptr;
};

struct AppInner : std::enable_shared_from_this<AppInner> {
  AppInner(AppContext ctx, Builder builder);

  // A raw call message from the page shown in window `window_label`; any thread. The call is
  // handled on the window's thread. A message that names no call id cannot be answered: the
  // error says why, for a transport that can refuse the message itself.
  std::expected<void, std::string> receive(std::string window_label, std::string raw);
  void emit(std::string_view event, const Json& payload);
  // The page was replaced: its listeners are gone.
  void clear_listeners();

  AppContext context;
  Builder builder;
  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
  TaskRuntime tasks;
  Dialogs* dialogs = nullptr;      // set by the transport when it has native dialogs
  WindowHost* windows = nullptr;   // only used on the window's thread

  std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

 private:
  void handle(const std::string& window_label, Json msg);
  void run_shell_command(const std::string& window_label, const std::string& command,
                         const Json& args, const Responder& responder);

  std::mutex listeners_mutex_;
  std::map<std::string, std::set<std::string>, std::less<>> listeners_;  // event -> handler ids
};

// Copying a value and writing it out recurse once per level of nesting, so the arguments of a
// call may nest this deep (an object or array counts as one level); deeper ones are refused
// before they are built.
inline constexpr std::size_t max_argument_depth = 128;

// `text` as JSON, or the parser's account of why it is not.
std::expected<Json, std::string> parse_json(std::string_view text);
// Whether `text` nests deeper than `limit` levels, as far as it parses; nothing is built.
bool nests_deeper_than(std::string_view text, std::size_t limit);

// What can be read of a call message without building it, as far as it parses.
struct CallHead {
  std::optional<Json> id;              // the top-level "id", when it is usable as one
  std::optional<std::string> command;  // the top-level "cmd", when it is text
  std::size_t depth = 0;               // the deepest nesting, the message itself counting one
  std::size_t args_depth = 0;          // the same within the top-level "args"
};
CallHead read_call_head(std::string_view raw);

// The message that answers call `id`.
std::string reply_message(const Json& id, bool ok, const Json& value);

// Puts `tags` right after the page's opening <head> tag; without one, after <html ...>, else
// after the doctype, else at the start, so that the page never loses its doctype to them.
std::string insert_into_head(std::string html, std::string_view tags);

}  // namespace corbelwick::shell::detail
