/*
 * Drives the shell's core in one process, with no window and no network. Calls enter as JSON text
 * through receive, and replies and events come back through a channel attached to a hand-run loop
 * and a sink that records them. Harness ties these parts together: a test sends with call and then
 * runs the loop in reply_to until the answer is recorded. Two tests that expect silence run the
 * loop once more with a zero time limit before they count messages. The later tests cover the task
 * pools, the data directory taken from the environment, and the placing of tags in a page.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <deque>
#include <latch>
#include <map>
#include <thread>

#include "core.hpp"
#include "fake_clock.hpp"
#include "manual_loop.hpp"
#include "shell/capability.hpp"

namespace corbelwick::shell {
namespace {

using namespace std::chrono_literals;

using test::ManualLoop;

// Messages are parsed back on delivery, so tests can compare values and need not match text.
// Replies and events share one list, which keeps their relative order.
class Collector final : public detail::PageSink {
 public:
  void deliver(const std::string& message) override { messages.push_back(Json::parse(message)); }
  std::vector<Json> messages;  // only touched on the loop's thread
  std::vector<Json> replies() const {
    std::vector<Json> out;
    for (const auto& m : messages)
      if (m["kind"] == "reply") out.push_back(m);
    return out;
  }
};

struct Harness {
  // The capability names window main alone, so a shell command sent from any other window label is
  // refused even when it is one of the default commands.
  explicit Harness(InvokeHandler handler) {
    AppContext ctx;
    ctx.identity.identifier = "com.example.tests";
    ctx.capabilities = {{"default", {"main"}, core_default_commands()}};
    Builder b;
    b.invoke_handler = std::move(handler);
    inner = std::make_shared<detail::AppInner>(std::move(ctx), std::move(b));
    inner->channel->attach(&loop, &sink);
  }
  // Closing the channel first means that whatever the remaining tasks still send is dropped. The
  // shutdown then gives them up to 30 s to end before the members go away.
  ~Harness() {
    inner->channel->close();
    inner->tasks.shutdown(30s);
  }
  void call(const Json& id, const std::string& cmd, const Json& args = Json::object(),
            const std::string& window = "main") {
    // The call is written out as text so that it takes the same parsing path as the raw strings
    // that some tests pass to receive.
    inner->receive(window, Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  }
  // The condition scans the whole record each time, so a reply that arrived earlier is found too,
  // and replies can be asked for repeatedly and in any order. Ids are compared as JSON values: 1
  // and "1" differ. If no match was found when the loop returns, the result is null.
  Json reply_to(const Json& id) {
    Json found;
    loop.run_until([&] {
      for (const auto& m : sink.replies())
        if (m["id"] == id) found = m;
      return !found.is_null();
    });
    return found;
  }

  // The channel holds the addresses of loop and sink. Both are declared before inner so that they
  // are destroyed after it.
  ManualLoop loop;
  Collector sink;
  std::shared_ptr<detail::AppInner> inner;
};

TEST(Routing, BackendCommandsReachTheDispatcherAndUnknownOnesAreRefused) {
  Harness h([](App&, Invocation call) {
    // Returning false tells the core that the handler does not know the command, and the core then
    // answers "not found" itself. Returning true means the handler has taken over the answer.
    if (call.command != "start_job") return false;
    call.responder.resolve(Json{{"got", call.args}});
    return true;
  });
  h.call(1, "start_job", {{"job", "verify"}});
  h.call("p:2", "launch_rocket");
  h.inner->receive("main", R"({"id":3,"cmd":"start_job","args":[1]})");
  // Written by hand because call() always puts in a command name.
  h.inner->receive("main", R"({"id":4,"args":{}})");

  EXPECT_EQ(h.reply_to(1), Json::parse(R"({"kind":"reply","id":1,"ok":true,"value":{"got":{"job":"verify"}}})"));
  EXPECT_EQ(h.reply_to("p:2")["error"], "command launch_rocket not found");
  EXPECT_EQ(h.reply_to(3)["error"], "the arguments of start_job must be a JSON object");
  EXPECT_EQ(h.reply_to(4)["error"], "a call needs a command name");
}

TEST(Routing, ShellCommandsPassTheCapability) {
  bool dispatcher_called = false;
  // The assignment doubles as the return value: a call that got through would set the flag and
  // also count as handled.
  Harness h([&](App&, Invocation) { return dispatcher_called = true; });
  // The first four cases stop at the capability, event:listen because of its window, since main
  // may use it. The last one gets past that check and fails with a different message, so the two
  // kinds of refusal stay distinguishable.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"dialog:save", "main", "shell command dialog:save is not allowed in window main"},
      {"window:set-title", "main", "shell command window:set-title is not allowed in window main"},
      {"updater:check", "main", "shell command updater:check is not allowed in window main"},
      {"event:listen", "other", "shell command event:listen is not allowed in window other"},
      {"window:title", "main", "shell command window:title is not supported on this platform"},
      // Allowed in the capability, but this test registered no dialogs.
  };
  int id = 0;
  for (const auto& [cmd, window, expected] : cases) {
    h.call(++id, cmd, Json::object(), window);
    const auto reply = h.reply_to(id);
    EXPECT_FALSE(reply["ok"].get<bool>()) << cmd;
    EXPECT_EQ(reply["error"], expected);
  }
  EXPECT_FALSE(dispatcher_called);
}

TEST(Routing, ArgumentsReachTheHandlerAsWrittenAndRepliesKeepTheirMemberOrder) {
  // The members are deliberately not in alphabetical order: an object type that sorts its keys
  // would put alpha first and fail the text comparisons below.
  Harness h([](App&, Invocation call) {
    call.responder.resolve(Json{{"text", call.args_text}, {"zeta", call.args}, {"alpha", 1}});
    return true;
  });
  // The page's API sends the arguments as JSON text; a plain object still works.
  h.inner->receive("main", R"({"id":1,"cmd":"c","args":"{\"b\":1,\"a\":2,\"b\":3}"})");
  h.inner->receive("main", R"({"id":2,"cmd":"c","args":{"b":1,"a":[2]}})");
  h.inner->receive("main", R"({"id":3,"cmd":"c","args":"null"})");
  h.inner->receive("main", R"({"id":4,"cmd":"c","args":"[1]"})");
  h.inner->receive("main", R"({"id":5,"cmd":"c","args":"{\"x\":\"\\ud800\"}"})");

  // Compares the written text, because equality of parsed values might not show a change in member
  // order.
  const auto value_text = [&](int id) { return h.reply_to(id)["value"].dump(); };
  EXPECT_EQ(h.reply_to(1)["value"]["text"], R"({"b":1,"a":2,"b":3})") << "a duplicated member stays visible";
  EXPECT_EQ(value_text(2), R"({"text":"{\"b\":1,\"a\":[2]}","zeta":{"b":1,"a":[2]},"alpha":1})");
  EXPECT_EQ(value_text(3), R"({"text":"{}","zeta":{},"alpha":1})");
  EXPECT_EQ(h.reply_to(4)["error"], "the arguments of c must be a JSON object");
  const std::string bad = h.reply_to(5)["error"];
  EXPECT_TRUE(bad.starts_with("the arguments of c could not be read: ")) << bad;
  EXPECT_NE(bad.find("surrogate"), std::string::npos) << bad;
}

TEST(Routing, ACallThatCannotBeParsedIsAnsweredWhenItsIdCanBeRead) {
  int dispatched = 0;
  Harness h([&](App&, Invocation call) {
    ++dispatched;
    call.responder.resolve(nullptr);
    return true;
  });
  // A lone surrogate escape in the command name: the id before it was read in full.
  ASSERT_TRUE(h.inner->receive("main", R"({"id":"p:7","cmd":"\ud800","args":"{}"})"));
  const std::string error = h.reply_to("p:7")["error"];
  EXPECT_TRUE(error.starts_with("the call could not be read: ")) << error;
  EXPECT_NE(error.find("surrogate"), std::string::npos) << error;

  // Without a readable id nobody can be answered: the transport learns why and refuses the
  // message itself. Nothing reaches the page.
  for (const char* raw : {"not json", "[1,2]", R"({"cmd":"status"})", R"({"id":1.5,"cmd":"x"})",
                          R"({"id":"\ud800","cmd":"x"})", R"({"cmd":"\ud800","id":8})",
                          R"({"args":{"id":9},"cmd":"\ud800"})", R"({"id":"cut)"}) {
    const auto taken = h.inner->receive("main", raw);
    EXPECT_FALSE(taken) << raw;
  }
  // A good call goes last, and waiting for its answer runs the loop past anything that the refused
  // ones might have queued. The two messages counted below are the rejection of p:7 and this
  // reply.
  h.call(9, "x");
  h.reply_to(9);
  EXPECT_EQ(h.sink.messages.size(), 2u);
  EXPECT_EQ(dispatched, 1) << "only call 9 reaches the dispatcher";
}

// An object whose member "x" holds arrays, `levels` deep in all.
std::string nested(std::size_t levels) {
  // The object counts as the first level, so nested(3) gives {"x":[[]]}. levels must be at least
  // 1, since 0 would wrap around in the subtraction.
  return "{\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// Copying or writing out a value recurses once per level: arguments nested past the limit are
// refused unbuilt, in either form, and the shell goes on answering.
TEST(Routing, ArgumentsNestedPastTheLimitAreRefusedBeforeTheyAreBuilt) {
  int dispatched = 0;
  Harness h([&](App&, Invocation call) {
    ++dispatched;
    // Hands the arguments straight back, so the reply shows whether they survived whole.
    call.responder.resolve(std::move(call.args));
    return true;
  });
  const std::string refused = "the arguments of echo could not be read: nested deeper than 128 levels";
  struct Case {
    std::size_t levels;
    bool as_text;
  };
  // 128 and 129 sit on either side of the limit. The large depth checks that the refusal comes
  // before any recursion over the value.
  const Case cases[] = {{128, true}, {129, true}, {55'000, true}, {128, false}, {129, false}, {55'000, false}};
  int id = 0;
  for (const auto& [levels, as_text] : cases) {
    // Dumping the string yields a quoted JSON string with its inner quotes escaped; the other form
    // is spliced in as it is. The call is joined from text because building a Json value this deep
    // would itself need the recursion under test.
    const std::string args = as_text ? Json(nested(levels)).dump() : nested(levels);
    ASSERT_TRUE(h.inner->receive("main", R"({"id":)" + std::to_string(++id) + R"(,"cmd":"echo","args":)" + args + "}"));
    const auto reply = h.reply_to(id);
    const std::string what = std::to_string(levels) + (as_text ? " levels as text" : " levels as an object");
    if (levels <= 128) {
      EXPECT_EQ(reply["value"], Json::parse(nested(levels))) << what;
    } else {
      EXPECT_EQ(reply["error"], refused) << what;
    }
  }
  // The id after the arguments is still read; nesting elsewhere in the call is refused as a whole;
  // without a readable id the transport is told why.
  const std::string deep = nested(55'000);
  ASSERT_TRUE(h.inner->receive("main", R"({"cmd":"echo","args":)" + deep + R"(,"id":"late"})"));
  EXPECT_EQ(h.reply_to("late")["error"], refused);
  ASSERT_TRUE(h.inner->receive("main", R"({"id":"extra","cmd":"echo","args":{},"extra":)" + deep + "}"));
  // The limit for the call as a whole is one higher, 129, because the call object adds a level
  // around arguments that may use 128.
  EXPECT_EQ(h.reply_to("extra")["error"], "the call could not be read: nested deeper than 129 levels");
  EXPECT_EQ(h.inner->receive("main", std::string(55'000, '[') + std::string(55'000, ']')),
            std::unexpected(std::string("the call could not be read: nested deeper than 129 levels")));

  h.call("after", "echo", {{"still", "here"}});
  EXPECT_EQ(h.reply_to("after")["value"]["still"], "here");
  // Six cases plus "late", "extra" and "after" make nine replies. The bare array had no id and
  // gets none.
  EXPECT_EQ(h.sink.replies().size(), std::size(cases) + 3) << "each call is answered once";
  // The three are the two cases of 128 levels and the call "after".
  EXPECT_EQ(dispatched, 3) << "only the calls within the limit reach the dispatcher";
}

TEST(Routing, AnswersLaterFromAnotherThreadOnceAndAThrowingHandlerIsRefused) {
  Harness h([](App& app, Invocation call) {
    if (call.command == "throw") throw std::runtime_error("boom");
    // The task keeps its own copy of the responder, since the handler returns, and its call is
    // gone, before the answer is given.
    app.tasks().spawn_blocking([r = call.responder] {
      r.resolve(1);
      r.resolve(2);  // ignored: a call is answered once
      r.reject("late");
    });
    return true;
  });
  h.call(1, "slow");
  h.call(2, "throw");
  EXPECT_EQ(h.reply_to(1)["value"], 1);
  EXPECT_EQ(h.reply_to(2)["error"], "command throw failed: boom");
  // Waits for the task to finish, so the second resolve and the reject have surely run. The
  // zero-length loop run then collects anything they might have sent.
  h.inner->tasks.shutdown(30s);
  h.loop.run_until([] { return false; }, 0s);
  EXPECT_EQ(h.sink.replies().size(), 2u);
}

TEST(Events, ReachListenersInEmissionOrderFromManyThreads) {
  Harness h([](App&, Invocation) { return false; });
  h.call(1, "event:listen", {{"event", "tick"}, {"handler", "page:1"}});
  h.call(2, "event:listen", {{"event", "tick"}, {"handler", "page:2"}});
  h.call(3, "event:listen", {{"event", "other"}, {"handler", "page:3"}});
  // The listeners must be in place before the first emit, or early ticks would be lost and the
  // count below would fall short.
  h.reply_to(3);

  constexpr int threads = 8, per_thread = 300;
  App app(h.inner);
  std::vector<std::jthread> emitters;
  // Holds the threads back until all eight have arrived, so that their emits overlap.
  std::latch go(threads);
  for (int t = 0; t < threads; ++t)
    emitters.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < per_thread; ++i) app.emit("tick", {{"t", t}, {"i", i}});
      // An event without listeners must produce no message. The loop below waits for 3 + 8 * 300 =
      // 2403 messages, and the ticks among them must come to exactly 2400.
      app.emit("nobody-listens", {});
    });
  // Three answers to the listen calls come first.
  h.loop.run_until([&] { return h.sink.messages.size() >= 3 + threads * per_thread; });
  std::vector<Json> ticks;
  for (const auto& m : h.sink.messages)
    if (m["kind"] == "event") ticks.push_back(m);
  ASSERT_EQ(ticks.size(), static_cast<std::size_t>(threads * per_thread));
  std::map<int, int> next;
  for (const auto& m : ticks) {
    EXPECT_EQ(m["event"], "tick");
    // One message carries both handlers, so a tick is counted once and not once per listener.
    // page:3 is missing because it listens to another event.
    EXPECT_EQ(m["handlers"], Json::parse(R"(["page:1","page:2"])"));
    const int t = m["payload"]["t"], i = m["payload"]["i"];
    // A new map entry starts at 0, so the numbers of one thread must run 0, 1, 2 up to 299. How
    // the threads interleave is left open.
    EXPECT_EQ(i, next[t]++) << "thread " << t;
  }

  // Joins the threads, so no emit is still under way when the listeners change.
  emitters.clear();
  const auto before = h.sink.messages.size();
  h.call(4, "event:unlisten", {{"event", "tick"}, {"handler", "page:1"}});
  h.reply_to(4);
  // After page:1 has been taken off by its own call, this removes page:2 and page:3 as well.
  // Neither the emit from here nor the one made by a call may then produce an event.
  h.inner->clear_listeners();
  app.emit("other", 1);
  h.call(5, "event:emit", {{"event", "tick"}, {"payload", 2}});
  h.reply_to(5);
  for (std::size_t k = before; k < h.sink.messages.size(); ++k)
    EXPECT_NE(h.sink.messages[k]["kind"], "event") << h.sink.messages[k].dump();
}

TEST(Channel, DropsEverythingOnceClosed) {
  Harness h([](App&, Invocation) { return false; });
  h.call(1, "event:listen", {{"event", "e"}, {"handler", "h"}});
  h.reply_to(1);
  // The harness closes the channel again in its destructor, so a second close has to be harmless.
  h.inner->channel->close();
  App(h.inner).emit("e", 1);
  h.call(2, "x");
  h.loop.run_until([] { return false; }, 0s);
  // The one message is the reply to the listen call, delivered before the close.
  EXPECT_EQ(h.sink.messages.size(), 1u);
}

TEST(TaskRuntime, BlockingPoolRunsTasksSideBySide) {
  // With fewer than sixteen blocking threads the barrier would never be met, and the shutdown
  // below would return false.
  TaskRuntime runtime(2, 16);
  // All sixteen must be running at once to pass the barrier.
  std::barrier meet(16);
  std::atomic<int> done{0};
  for (int i = 0; i < 16; ++i)
    runtime.spawn_blocking([&] {
      meet.arrive_and_wait();
      ++done;
    });
  ASSERT_TRUE(runtime.shutdown(30s));
  EXPECT_EQ(done, 16);
}

// The wait of a shutdown is the clock's: a task that does not end makes it false once the time
// given to both pools together has passed, and one that ends in the wait leaves it true.
TEST(TaskRuntime, ShutdownWaitsOnItsClockForBothPoolsTogether) {
  enum class Pool { Workers, Blocking };
  struct Case {
    const char* name;
    Pool pool;
    bool ends_in_the_wait;
  };
  for (const Case c : {Case{"a worker that does not end", Pool::Workers, false},
                       Case{"a blocking task that does not end", Pool::Blocking, false},
                       Case{"a blocking task that ends in the wait", Pool::Blocking, true}}) {
    SCOPED_TRACE(c.name);
    const auto clock = std::make_shared<fixture::FakeClock>();
    std::atomic<bool> running{false};
    std::atomic<bool> release{false};
    std::atomic<bool> done{false};
    // Runs inside the shutdown's wait. In the case that ends, it releases the task and stays here
    // until the wait is told that the work is over, so no time runs out. Otherwise it returns at
    // once and the wait passes on the fake clock.
    clock->during_stoppable_sleep([&](std::chrono::nanoseconds, const std::atomic<bool>& ended) {
      if (!c.ends_in_the_wait) return;
      release = true;
      while (!ended.load()) std::this_thread::yield();
    });
    {
      // The inner scope destroys the runtime while a task that was not released is still spinning,
      // so the destructor must not wait for such a task.
      TaskRuntime runtime(2, 4, clock);
      const auto task = [&] {
        running = true;
        while (!release.load()) std::this_thread::yield();
        done = true;
      };
      if (c.pool == Pool::Workers) {
        runtime.spawn(task);
      } else {
        runtime.spawn_blocking(task);
      }
      while (!running.load()) std::this_thread::yield();
      // The task is known to be running by now, so the shutdown cannot succeed merely because it
      // had not started.
      EXPECT_EQ(runtime.shutdown(5s), c.ends_in_the_wait);
    }
    // One wait of the whole time: the pool without a task had nothing to wait for.
    EXPECT_EQ(clock->sleeps(), std::vector<std::chrono::nanoseconds>{5s});
    // A task that outlived the runtime still uses these atomics. It has to be released and seen to
    // finish before they go out of scope.
    release = true;
    while (!done.load()) std::this_thread::yield();
  }
}

TEST(AppDataDir, FollowsXdgConfigHomeElseHome) {
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  // Copies the values now, because setenv may invalidate the pointers that getenv returned. The
  // pointers serve later only to tell whether a variable was set.
  const std::string saved_config = old_config ? old_config : "", saved_home = old_home ? old_home : "";

  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(app_data_dir_for("com.example.app").value(), "/cfg/com.example.app");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(app_data_dir_for("com.example.app").value(), "/home/u/.config/com.example.app");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(app_data_dir_for("com.example.app").value(), "/home/u/.config/com.example.app");
  ::unsetenv("HOME");
  EXPECT_FALSE(app_data_dir_for("com.example.app"));

  // Both variables are unset at this point, so one that did not exist before the test is correctly
  // left alone.
  if (old_config) ::setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(InsertIntoHead, GoesRightAfterTheOpeningHeadTagOrKeepsTheDoctypeFirst) {
  struct Case {
    const char* page;
    const char* expected;
  };
  // Tag names match in any letter case and may carry attributes. Without a head the tags go after
  // the doctype and the opening html tag, as far as these exist, else to the very front. Text
  // ahead of the doctype would put a browser into quirks mode.
  const Case cases[] = {
      {"<!doctype html><html><head><title>t</title></head></html>",
       "<!doctype html><html><head>TAGS<title>t</title></head></html>"},
      {"<HTML><HEAD lang=\"en\"><TITLE>t</TITLE></HEAD></HTML>",
       "<HTML><HEAD lang=\"en\">TAGS<TITLE>t</TITLE></HEAD></HTML>"},
      // A <header> in the body is not the head.
      {"<!doctype html><html><body><header>x</header></body></html>",
       "<!doctype html><html>TAGS<body><header>x</header></body></html>"},
      {"<!DOCTYPE html><p>bare</p>", "<!DOCTYPE html>TAGS<p>bare</p>"},
      {"<p>fragment</p>", "TAGS<p>fragment</p>"},
      {"", "TAGS"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::insert_into_head(c.page, "TAGS"), c.expected) << c.page;
}

}  // namespace
}  // namespace corbelwick::shell
