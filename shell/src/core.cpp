/*
 * Carries the page's calls to the shell's own commands or to the program's handler, and carries
 * answers and events back. AppInner::receive scans and parses a raw message on its caller's thread
 * and posts it through the Channel; handle then picks the command on the event loop and answers
 * through a Responder, whose reply goes out through Channel::send to the page sink. Events leave
 * the same way, addressed to the handlers kept in listeners_. While the channel has no loop it
 * drops what it is given, and close also voids work already queued. Listeners, managed state and
 * the channel's pointers are each guarded by a mutex.
 */
#include "core.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "platform/known_folders.hpp"
#include "shell/capability.hpp"

namespace corbelwick::shell {

// Shared by the copies of one Responder, so that a call gets one answer however many callbacks
// hold a copy.
struct Responder::State {
  std::atomic<bool> answered{false};
  std::function<void(bool, Json)> send;
};

Responder::Responder(std::function<void(bool ok, Json value)> send)
    : state_(std::make_shared<State>()) {
  state_->send = std::move(send);
}

void Responder::resolve(Json value) const {
  // exchange returns the old value, so just the first resolve or reject sees false and sends, even
  // when two threads answer at once.
  if (!state_->answered.exchange(true)) state_->send(true, std::move(value));
}

void Responder::reject(std::string message) const {
  if (!state_->answered.exchange(true)) state_->send(false, Json(std::move(message)));
}

const AppContext& App::context() const { return inner_->context; }
void App::emit(std::string_view event, Json payload) const { inner_->emit(event, payload); }
// The work is dropped without notice when the channel has no loop now or has been closed by the
// time its turn comes.
void App::run_on_main_thread(std::function<void()> work) const {
  inner_->channel->post(std::move(work));
}
TaskRuntime& App::tasks() const { return inner_->tasks; }
std::expected<std::filesystem::path, std::string> App::app_data_dir() const {
  return app_data_dir_for(inner_->context.identity.identifier);
}
WindowHandle* App::window(std::string_view label) const {
  return inner_->windows != nullptr ? inner_->windows->window(label) : nullptr;
}

// One value per type: when the type already has one, emplace keeps it and the result is false.
bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(inner_->state_mutex);
  return inner_->states.emplace(type, std::move(value)).second;
}

// Hands out a shared pointer, so the value stays alive for the caller after the lock is released;
// null when the type has no value.
std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard lock(inner_->state_mutex);
  const auto it = inner_->states.find(type);
  return it == inner_->states.end() ? nullptr : it->second;
}

// Only forms the path; the folder is not created here.
std::expected<std::filesystem::path, std::string> app_data_dir_for(std::string_view identifier) {
  auto config = platform::config_home();
  if (!config) return std::unexpected(std::move(config.error().text));
  return *config / identifier;
}

namespace detail {

// Both pointers change under one lock, so no sender sees a loop without its sink. The channel does
// not own them: close it before either is destroyed.
void Channel::attach(EventLoop* loop, PageSink* sink) {
  std::lock_guard lock(mutex_);
  loop_ = loop;
  sink_ = sink;
}

void Channel::close() {
  std::lock_guard lock(mutex_);
  loop_ = nullptr;
  sink_ = nullptr;
}

// The loop is checked when the work is queued and again when it runs, because close may come
// between. The lock is held over loop_->post so that the loop cannot be detached during the call;
// that post must therefore queue the work and not run it inline, which would take mutex_ again.
void Channel::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (loop_ == nullptr) return;
  loop_->post([self = shared_from_this(), work = std::move(work)] {
    {
      // Held for the check alone: the work may itself call post or send, which lock the same
      // mutex.
      std::lock_guard inner(self->mutex_);
      if (self->loop_ == nullptr) return;
    }
    work();
  });
}

// Messages are queued under the lock, so they enter the loop in the order in which senders got it.
void Channel::send(std::string message) {
  std::lock_guard lock(mutex_);
  if (loop_ == nullptr) return;
  loop_->post([self = shared_from_this(), message = std::move(message)] {
    PageSink* sink = nullptr;
    {
      std::lock_guard inner(self->mutex_);
      // Read at delivery time, so a message queued before close finds no sink and is dropped. The
      // lock is released before deliver, which may then call back into the channel.
      sink = self->sink_;
    }
    if (sink != nullptr) sink->deliver(message);
  });
}

std::string reply_message(const Json& id, bool ok, const Json& value) {
  Json msg{{"kind", "reply"}, {"id", id}, {"ok", ok}};
  // A success with id 7 carries {"kind":"reply","id":7,"ok":true,"value":...}; a failure has
  // "ok":false and "error" instead.
  msg[ok ? "value" : "error"] = value;
  // With the replace handler, invalid UTF-8 in a value becomes U+FFFD; the default handler would
  // throw, and the call would go unanswered.
  return msg.dump(-1, ' ', false, Json::error_handler_t::replace);
}

AppInner::AppInner(AppContext ctx, Builder b) : context(std::move(ctx)), builder(std::move(b)) {}

std::expected<Json, std::string> parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // The library's own tag ("[json.exception.parse_error.101] ") says nothing to the page.
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
      if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    // The view points into the exception's own text, so it is copied before the handler ends.
    return std::unexpected(std::string(what));
  }
}

namespace {

// The reply repeats the id, so it must be a plain value: 7 and "a7" will do, while 1.5, null and
// true will not.
bool usable_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

// Follows a JSON text without building it: how deep it nests and, at the top level of an
// object, the members that a call is read by (the last of equal names, as when it is built).
// The library's SAX parser keeps its nesting on the heap, so this holds at any depth.
class Scanner {
 public:
  // Stops once the text nests deeper than `stop_past`.
  explicit Scanner(std::size_t stop_past) : stop_past_(stop_past) {}

  // Also valid after a scan that stopped early: it then reports what had been read up to that
  // point.
  CallHead head() const {
    CallHead h;
    if (usable_id(id_)) h.id = id_;
    if (command_.is_string()) h.command = command_.get<std::string>();
    h.depth = deepest_;
    h.args_depth = args_deepest_;
    return h;
  }

  bool null() { return scalar(Json()); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return scalar(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return scalar(Json(v)); }
  // Strings in other places are passed over uncopied, which matters for arguments sent as one long
  // JSON text.
  bool string(std::string& v) { return wanted() ? scalar(Json(v)) : true; }
  bool binary(Json::binary_t&) { return scalar(Json()); }
  bool start_object(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    // Deeper keys leave member_ alone: in {"args":{"id":5}} the "id" comes at depth 2, so 5 is not
    // taken for the call's id and its level still counts towards args.
    if (depth_ == 1) member_ = k == "id" ? Member::Id : k == "cmd" ? Member::Command : k == "args" ? Member::Args : Member::Other;
    return true;
  }
  // Ends the scan but keeps what was read, so a call with a fault after its id can still be
  // answered.
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

 private:
  enum class Member { None, Id, Command, Args, Other };

  bool wanted() const { return depth_ == 1 && (member_ == Member::Id || member_ == Member::Command); }
  bool scalar(Json v) {
    if (wanted()) (member_ == Member::Id ? id_ : command_) = std::move(v);
    return true;
  }
  bool open() {
    // An object or array where the id or the command belongs makes that member unusable.
    (void)scalar(Json());
    // Raised only after scalar(), which takes a value for the call's own member at depth 1.
    ++depth_;
    deepest_ = std::max(deepest_, depth_);
    // Less one for the envelope: in {"args":{"a":[1]}} the array opens at depth 3 and gives args a
    // depth of 2. If args is given twice, the deeper one counts.
    if (depth_ >= 2 && member_ == Member::Args) args_deepest_ = std::max(args_deepest_, depth_ - 1);
    // False stops the parser, with the level that went too far already recorded. With a limit of
    // 3, the fourth opening leaves deepest_ at 4.
    return depth_ <= stop_past_;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t stop_past_;
  std::size_t depth_ = 0, deepest_ = 0, args_deepest_ = 0;
  Member member_ = Member::None;
  Json id_, command_;
};

std::string nested_deeper_than(std::size_t limit) {
  // Appended piece by piece: GCC 12 at -O3 reports a false array-bounds overflow inside
  // operator+ on a temporary string here.
  std::string text = "nested deeper than ";
  text += std::to_string(limit);
  text += " levels";
  return text;
}

}  // namespace

// Stops at the first level past the limit, so a huge text is not read to its end. A text that
// breaks off before that gives false, and its syntax error is left for parse_json to report.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  Scanner scanner(limit);
  (void)Json::sax_parse(text, &scanner, nlohmann::detail::input_format_t::json, true);
  return scanner.head().depth > limit;
}

// Scans without a depth limit, because the id may stand after deeply nested arguments and is
// needed to refuse the call.
CallHead read_call_head(std::string_view raw) {
  Scanner scanner(std::numeric_limits<std::size_t>::max());
  (void)Json::sax_parse(raw, &scanner, nlohmann::detail::input_format_t::json, true);
  return scanner.head();
}

// An error means that the page was not answered and the transport must refuse the message. Success
// means that the call was queued, or that a rejection has already been sent.
std::expected<void, std::string> AppInner::receive(std::string window_label, std::string raw) {
  // Read before anything is built, so that a call too deep to copy is refused unbuilt.
  const CallHead head = read_call_head(raw);
  const auto refuse = [&](const std::string& why) -> std::expected<void, std::string> {
    // Without an id nobody can be answered: the transport refuses the message itself.
    if (!head.id) return std::unexpected(why);
    channel->send(reply_message(*head.id, false, Json(why)));
    return {};
  };
  // The envelope itself takes one level: were the limit 3, a total depth of 4 would pass and 5
  // would be refused. Arguments sent as JSON text are a mere string here, so handle() measures
  // them later.
  if (head.depth > max_argument_depth + 1) {
    // The arguments are blamed only when they are too deep themselves; otherwise another member
    // is, or there is no command to name.
    if (head.command && !head.command->empty() && head.args_depth > max_argument_depth)
      return refuse("the arguments of " + *head.command + " could not be read: " + nested_deeper_than(max_argument_depth));
    return refuse("the call could not be read: " + nested_deeper_than(max_argument_depth + 1));
  }
  auto msg = parse_json(raw);
  // A text the page's own JSON encoding can produce (a lone surrogate escape) still gets its
  // answer when the call's id was readable.
  if (!msg) return refuse("the call could not be read: " + msg.error());
  // Without an id there is nobody to answer; such a message is not from our API script.
  if (!msg->is_object()) return std::unexpected(std::string("a call must be a JSON object"));
  const auto id_it = msg->find("id");
  // handle() reads the id without a check of its own, so it has to be proven here.
  if (id_it == msg->end() || !usable_id(*id_it))
    return std::unexpected(std::string("a call needs an id"));
  // Holding self keeps this object alive until the call has run. If the channel closes first, the
  // call is dropped without a reply.
  channel->post([self = shared_from_this(), window_label = std::move(window_label),
                 msg = std::move(*msg)]() mutable { self->handle(window_label, std::move(msg)); });
  return {};
}

// Sends one message that lists the event's handlers, not one per handler. Locks listeners_mutex_
// first and the channel's mutex inside send; taking them in the opposite order elsewhere could
// deadlock.
void AppInner::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(listeners_mutex_);
  const auto it = listeners_.find(event);
  // An event's entry stays after its last handler is removed, hence the second test.
  if (it == listeners_.end() || it->second.empty()) return;
  Json msg{{"kind", "event"}, {"event", event}, {"handlers", it->second}, {"payload", payload}};
  // Sent under the lock, so that events from different threads keep one order end to end.
  channel->send(msg.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Drops the handlers of all windows at once, as listeners_ is keyed by event alone.
void AppInner::clear_listeners() {
  std::lock_guard lock(listeners_mutex_);
  listeners_.clear();
}

namespace {

// The pointer leads into `object` and holds only while that member is neither moved nor changed.
// Null stands for a missing member and for one that is not text.
const std::string* string_member(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Only a JSON true counts: 1 and "true" read as false.
bool bool_member(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void AppInner::handle(const std::string& window_label, Json msg) {
  const Json id = msg["id"];
  // Captures the channel and a copy of the id, not the message, so a command may keep the
  // responder and answer after handle() has returned.
  const Responder responder([ch = channel, id](bool ok, Json value) {
    ch->send(reply_message(id, ok, value));
  });

  // Points into msg and is used to the end, so nothing but the args member may be moved out of msg
  // below.
  const std::string* command = string_member(msg, "cmd");
  if (command == nullptr || command->empty()) {
    responder.reject("a call needs a command name");
    return;
  }
  // The page's API sends the arguments as JSON text inside the envelope; a plain object is
  // taken too.
  Json args = Json::object();
  // Kept in step with args throughout, because the handler receives both forms.
  std::string args_text = "{}";
  if (const auto a = msg.find("args"); a != msg.end() && !a->is_null()) {
    if (a->is_string()) {
      args_text = a->get<std::string>();
      // Comes before parse_json, so that text nested too deep is never built into a value.
      if (nests_deeper_than(args_text, max_argument_depth)) {
        responder.reject("the arguments of " + *command + " could not be read: " + nested_deeper_than(max_argument_depth));
        return;
      }
      auto parsed = parse_json(args_text);
      if (!parsed) {
        responder.reject("the arguments of " + *command + " could not be read: " + parsed.error());
        return;
      }
      args = std::move(*parsed);
      // The text "null" counts as no arguments, like a missing or null member.
      if (args.is_null()) {
        args = Json::object();
        args_text = "{}";
      }
    } else {
      // receive() has bounded its depth.
      args = std::move(*a);
      args_text = args.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    if (!args.is_object()) {
      responder.reject("the arguments of " + *command + " must be a JSON object");
      return;
    }
  }

  if (is_shell_command(*command)) {
    // run_shell_command does not check permissions itself, so this has to come first. Both
    // outcomes return, so the program's handler never sees a shell command.
    if (auto allowed = check_shell_command(context.capabilities, window_label, *command);
        !allowed) {
      responder.reject(std::move(allowed.error()));
      return;
    }
    run_shell_command(window_label, *command, args, responder);
    return;
  }

  bool handled = false;
  if (builder.invoke_handler) {
    App app(shared_from_this());
    try {
      // True means that the handler has taken the call; nothing is sent here, and the answer is
      // left to its responder.
      handled = builder.invoke_handler(
          app, Invocation{*command, std::move(args), std::move(args_text), responder});
    } catch (const std::exception& e) {
      // Never let an exception unwind into the event loop's C code.
      responder.reject("command " + *command + " failed: " + e.what());
      return;
    }
  }
  // If a handler has answered and still returns false, the responder drops this second answer.
  if (!handled) responder.reject("command " + *command + " not found");
}

// Expects a permitted command and an object for args. A permitted command that has no branch here,
// such as "menu:popup", ends in the last rejection.
void AppInner::run_shell_command(const std::string& window_label, const std::string& command,
                                 const Json& args, const Responder& responder) {
  if (command == "event:listen" || command == "event:unlisten") {
    const std::string* event = string_member(args, "event");
    const std::string* handler = string_member(args, "handler");
    if (event == nullptr || handler == nullptr) {
      responder.reject(command + " needs the text arguments event and handler");
      return;
    }
    {
      // The change is made before the answer goes out, so events emitted after the page has seen
      // the reply to its listen reach the handler.
      std::lock_guard lock(listeners_mutex_);
      if (command == "event:listen") {
        listeners_[*event].insert(*handler);
      } else if (auto it = listeners_.find(*event); it != listeners_.end()) {
        // Removing a handler that is not there is no error; the call still resolves.
        it->second.erase(*handler);
      }
    }
    responder.resolve(nullptr);
    return;
  }
  if (command == "event:emit" || command == "event:emit-to") {
    const std::string* event = string_member(args, "event");
    if (event == nullptr) {
      responder.reject(command + " needs the text argument event");
      return;
    }
    const std::string* target = string_member(args, "target");
    // event:emit-to works only for the calling window: from "main", the target "main" emits, while
    // another or missing target sends no event and still resolves.
    if (command == "event:emit" || (target != nullptr && *target == window_label))
      emit(*event, args.contains("payload") ? args["payload"] : Json());
    responder.resolve(nullptr);
    return;
  }
  if (command == "dialog:open" || command == "dialog:message") {
    if (!builder.dialogs || dialogs == nullptr) {
      responder.reject("shell command " + command + " is not supported on this platform");
      return;
    }
    // The fallback stands in for a missing or non-text argument; an empty text given by the page
    // is kept.
    auto text = [&](const char* name, std::string fallback) {
      const std::string* v = string_member(args, name);
      return v != nullptr ? *v : std::move(fallback);
    };
    if (command == "dialog:open") {
      OpenDialogRequest request{text("title", ""), text("defaultPath", ""),
                                bool_member(args, "directory"), bool_member(args, "multiple")};
      // The callback holds its own copy of the responder, so the dialog can be answered long after
      // this function has returned.
      dialogs->open(request, [responder](Json chosen) { responder.resolve(std::move(chosen)); });
    } else {
      // The last value is false only for "buttons":"ok"; other texts and a missing argument make
      // it true.
      AskDialogRequest request{text("message", ""),       text("title", context.identity.product_name),
                               text("kind", "info"),      text("okLabel", "OK"),
                               text("cancelLabel", "Cancel"), text("buttons", "okCancel") != "ok"};
      // Both outcomes resolve the call: a declined dialog is the value false, not a rejection.
      dialogs->ask(request, [responder](bool ok) { responder.resolve(ok); });
    }
    return;
  }
  responder.reject("shell command " + command + " is not supported on this platform");
}

// Puts `tags` right after the opening head tag, so they come before the rest of the head. In
// "<HTML><Head><title>" the head tag's '>' is at 11, so they go in at 12.
std::string insert_into_head(std::string html, std::string_view tags) {
  std::string lower = html;
  // Lowers ASCII letters byte for byte, so a position found in the copy is the same position in
  // html.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // Just past the '>' of the first tag named `name` (so "<head" never matches "<header").
  const auto after_tag = [&](std::string_view name) -> std::size_t {
    for (std::size_t at = lower.find(name); at != std::string::npos; at = lower.find(name, at + 1)) {
      const std::size_t end = at + name.size();
      // At the end of the text '\0' stands in for the next character and matches none of the
      // delimiters.
      const char next = end < lower.size() ? lower[end] : '\0';
      if (next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '\f') {
        const std::size_t close = lower.find('>', end);
        // A tag that is never closed counts as not found, and the next fallback is tried.
        return close == std::string::npos ? std::string::npos : close + 1;
      }
    }
    return std::string::npos;
  };
  std::size_t at = after_tag("<head");
  if (at == std::string::npos) at = after_tag("<html");
  // The doctype has to stay in front: tags placed before it would put browsers into quirks mode.
  if (at == std::string::npos) at = after_tag("<!doctype");
  html.insert(at == std::string::npos ? 0 : at, tags);
  return html;
}

}  // namespace detail
}  // namespace corbelwick::shell
