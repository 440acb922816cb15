#include "core.hpp"

#include <atomic>

#include "platform/known_folders.hpp"
#include "shell/capability.hpp"

namespace corbelwick::shell {

struct Responder::State {
  std::atomic<bool> answered{false};
  std::function<void(bool, Json)> send;
};

Responder::Responder(std::function<void(bool ok, Json value)> send)
    : state_(std::make_shared<State>()) {
  state_->send = std::move(send);
}

void Responder::resolve(Json value) const {
  if (!state_->answered.exchange(true)) state_->send(true, std::move(value));
}

void Responder::reject(std::string message) const {
  if (!state_->answered.exchange(true)) state_->send(false, Json(std::move(message)));
}

const AppContext& App::context() const { return inner_->context; }
void App::emit(std::string_view event, Json payload) const { inner_->emit(event, payload); }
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

bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(inner_->state_mutex);
  return inner_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard lock(inner_->state_mutex);
  const auto it = inner_->states.find(type);
  return it == inner_->states.end() ? nullptr : it->second;
}

std::expected<std::filesystem::path, std::string> app_data_dir_for(std::string_view identifier) {
  auto config = platform::config_home();
  if (!config) return std::unexpected(std::move(config.error().text));
  return *config / identifier;
}

namespace detail {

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

void Channel::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (loop_ == nullptr) return;
  loop_->post([self = shared_from_this(), work = std::move(work)] {
    {
      std::lock_guard inner(self->mutex_);
      if (self->loop_ == nullptr) return;
    }
    work();
  });
}

void Channel::send(std::string message) {
  std::lock_guard lock(mutex_);
  if (loop_ == nullptr) return;
  loop_->post([self = shared_from_this(), message = std::move(message)] {
    PageSink* sink = nullptr;
    {
      std::lock_guard inner(self->mutex_);
      sink = self->sink_;
    }
    if (sink != nullptr) sink->deliver(message);
  });
}

std::string reply_message(const Json& id, bool ok, const Json& value) {
  Json msg{{"kind", "reply"}, {"id", id}, {"ok", ok}};
  msg[ok ? "value" : "error"] = value;
  return msg.dump(-1, ' ', false, Json::error_handler_t::replace);
}

AppInner::AppInner(AppContext ctx, Builder b) : context(std::move(ctx)), builder(std::move(b)) {}

void AppInner::receive(std::string window_label, std::string raw) {
  channel->post([self = shared_from_this(), window_label = std::move(window_label),
                 raw = std::move(raw)] { self->handle(window_label, raw); });
}

void AppInner::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(listeners_mutex_);
  const auto it = listeners_.find(event);
  if (it == listeners_.end() || it->second.empty()) return;
  Json msg{{"kind", "event"}, {"event", event}, {"handlers", it->second}, {"payload", payload}};
  // Sent under the lock, so that events from different threads keep one order end to end.
  channel->send(msg.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void AppInner::clear_listeners() {
  std::lock_guard lock(listeners_mutex_);
  listeners_.clear();
}

namespace {

const std::string* string_member(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool bool_member(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void AppInner::handle(const std::string& window_label, const std::string& raw) {
  const Json msg = Json::parse(raw, nullptr, false);
  // Without an id there is nobody to answer; such a message is not from our API script.
  if (msg.is_discarded() || !msg.is_object()) return;
  const auto id_it = msg.find("id");
  if (id_it == msg.end() || !(id_it->is_string() || id_it->is_number_integer())) return;
  const Json id = *id_it;
  const Responder responder([ch = channel, id](bool ok, Json value) {
    ch->send(reply_message(id, ok, value));
  });

  const std::string* command = string_member(msg, "cmd");
  if (command == nullptr || command->empty()) {
    responder.reject("a call needs a command name");
    return;
  }
  Json args = Json::object();
  if (const auto a = msg.find("args"); a != msg.end() && !a->is_null()) {
    if (!a->is_object()) {
      responder.reject("the arguments of " + *command + " must be a JSON object");
      return;
    }
    args = *a;
  }

  if (is_shell_command(*command)) {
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
      handled = builder.invoke_handler(app, Invocation{*command, std::move(args), responder});
    } catch (const std::exception& e) {
      // Never let an exception unwind into the event loop's C code.
      responder.reject("command " + *command + " failed: " + e.what());
      return;
    }
  }
  if (!handled) responder.reject("command " + *command + " not found");
}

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
      std::lock_guard lock(listeners_mutex_);
      if (command == "event:listen") {
        listeners_[*event].insert(*handler);
      } else if (auto it = listeners_.find(*event); it != listeners_.end()) {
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
    auto text = [&](const char* name, std::string fallback) {
      const std::string* v = string_member(args, name);
      return v != nullptr ? *v : std::move(fallback);
    };
    if (command == "dialog:open") {
      OpenDialogRequest request{text("title", ""), text("defaultPath", ""),
                                bool_member(args, "directory"), bool_member(args, "multiple")};
      dialogs->open(request, [responder](Json chosen) { responder.resolve(std::move(chosen)); });
    } else {
      AskDialogRequest request{text("message", ""),       text("title", context.identity.product_name),
                               text("kind", "info"),      text("okLabel", "OK"),
                               text("cancelLabel", "Cancel"), text("buttons", "okCancel") != "ok"};
      dialogs->ask(request, [responder](bool ok) { responder.resolve(ok); });
    }
    return;
  }
  responder.reject("shell command " + command + " is not supported on this platform");
}

std::string insert_into_head(std::string html, std::string_view tags) {
  std::string lower = html;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // Just past the '>' of the first tag named `name` (so "<head" never matches "<header").
  const auto after_tag = [&](std::string_view name) -> std::size_t {
    for (std::size_t at = lower.find(name); at != std::string::npos; at = lower.find(name, at + 1)) {
      const std::size_t end = at + name.size();
      const char next = end < lower.size() ? lower[end] : '\0';
      if (next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '\f') {
        const std::size_t close = lower.find('>', end);
        return close == std::string::npos ? std::string::npos : close + 1;
      }
    }
    return std::string::npos;
  };
  std::size_t at = after_tag("<head");
  if (at == std::string::npos) at = after_tag("<html");
  if (at == std::string::npos) at = after_tag("<!doctype");
  html.insert(at == std::string::npos ? 0 : at, tags);
  return html;
}

}  // namespace detail
}  // namespace corbelwick::shell
