/*
 * Runs one update in a forked child that can kill itself with SIGKILL at its N-th event, and tells
 * the caller how it ended. In the child, a hook on file operations and a progress callback feed
 * one shared counter, which credits each event to a stage. The result comes back through a pipe as
 * one line: K before a kill, F with the counts per stage after a full run, E for an error. The
 * parent reads until the pipe closes, reaps the child, and accepts a K or F line only when the
 * exit status agrees with it.
 */
#include "update_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <sstream>

#include "engine/apply.hpp"
#include "engine/prepare.hpp"
#include "engine/state.hpp"
#include "engine/store.hpp"
#include "platform/files.hpp"
#include "staging.hpp"

namespace corbelwick::crash {

namespace fs = std::filesystem;

std::string_view stage_name(Stage stage) {
  switch (stage) {
    case Stage::Recover: return "recovery";
    case Stage::Download: return "download";
    case Stage::Assemble: return "assembly";
    case Stage::Commit: return "commit";
  }
  return "?";
}

std::uint64_t StageCounts::total() const {
  std::uint64_t sum = 0;
  for (std::uint64_t v : n) sum += v;
  return sum;
}

// Events are numbered from 1 and stages taken in enum order: with counts 0, 40, 25, the stage of
// index 2 starts at 0 + 40 + 1 = 41.
std::uint64_t StageCounts::first(Stage stage) const {
  std::uint64_t before = 0;
  for (std::size_t s = 0; s < static_cast<std::size_t>(stage); ++s) before += n[s];
  return before + 1;
}

namespace {

// The timeout message in run_update_child spells this limit out in words, so change both together.
constexpr auto kChildDeadline = std::chrono::minutes(2);
// Has to differ from the JobPhase values: stage_of_file_op takes it for "no report yet".
constexpr int kNoProgress = -1;

// Everything the child's hooks share; they run on the job thread and the download threads.
struct Counter {
  // 0 lets the update run to its end, since no event has that number.
  std::uint64_t kill_at = 0;
  int fd = -1;
  fs::path chunks_dir;
  std::atomic<std::uint64_t> events{0};
  std::array<std::atomic<std::uint64_t>, kStages> per_stage{};
  std::atomic<int> last_phase{kNoProgress};
};

// A write may take only part of the text, hence the loop. An error other than EINTR drops the
// rest, and the parent judges by what arrived.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
}

// fetch_add hands each thread its own number, so exactly one of them meets kill_at. With kill_at
// 5, the thread that draws 4 carries on, 5 reports and kills the process, and 6 sleeps until it
// dies.
void on_event(Counter& c, Stage stage) {
  const std::uint64_t n = c.events.fetch_add(1) + 1;
  c.per_stage[static_cast<std::size_t>(stage)].fetch_add(1);
  if (c.kill_at == 0 || n < c.kill_at) return;
  if (n == c.kill_at) {
    char line[64];
    const int len = std::snprintf(line, sizeof line, "K %u %llu\n", static_cast<unsigned>(stage),
                                  static_cast<unsigned long long>(n));
    // The report must precede the signal: SIGKILL cannot be caught, while bytes already in the
    // pipe outlive their writer.
    write_all(c.fd, std::string_view(line, static_cast<std::size_t>(len)));
    ::raise(SIGKILL);
  }
  // Another thread has reached the chosen moment and the kill is on its way: start nothing new.
  for (;;) ::pause();
}

// A chunk file belongs to the download, or to the assembly when it fetches a chunk again; any
// other file operation to the stage under way, or, before the first report, to the recovery
// of an earlier run's commit.
Stage stage_of_file_op(const Counter& c, const fs::path& path) {
  const int last = c.last_phase.load();
  // Tested before the phase, so a chunk file touched ahead of the first report counts as download,
  // not recovery.
  if (path.parent_path() == c.chunks_dir) {
    return last == static_cast<int>(JobPhase::Assembling) ? Stage::Assemble : Stage::Download;
  }
  switch (last) {
    case static_cast<int>(JobPhase::Downloading): return Stage::Download;
    case static_cast<int>(JobPhase::Assembling): return Stage::Assemble;
    case static_cast<int>(JobPhase::Committing): return Stage::Commit;
    default: return Stage::Recover;
  }
}

Stage stage_of_report(JobPhase phase) {
  switch (phase) {
    case JobPhase::Downloading: return Stage::Download;
    case JobPhase::Assembling: return Stage::Assemble;
    default: return Stage::Commit;
  }
}

int child_main(const UpdateRun& run, int fd) {
  Counter c;
  c.kill_at = run.kill_at;
  c.fd = fd;
  c.chunks_dir = staging_dir(run.root) / "chunks";
  // Installed before the store and the folder are opened, so that file operations ahead of the
  // first report are counted too. Returning nullopt injects no error.
  platform::testing::set_fault_injector(
      [&c](platform::testing::FileOp, const fs::path& path, const fs::path*) -> std::optional<platform::SysError> {
        on_event(c, stage_of_file_op(c, path));
        return std::nullopt;
      });
  // parse has no case for E: the exit status 1 makes it a failure, which quotes this line.
  auto failed = [fd](std::string_view what, const PatchError& e) {
    write_all(fd, "E " + std::string(what) + ": " + e.display() + "\n");
    return 1;
  };

  auto store = HttpStore::open(run.store_url, "corbelwick-launcher/0.2.1 (win-x64)");
  if (!store) return failed("store", store.error());
  const std::optional<platform::Dir> dir = open_install_dir(run.root);
  if (!dir) return failed("the install folder", PatchError::refused(run.root.string() + " cannot be opened"));
  auto prepared = prepare_update(**store, run.trusted, run.channel, "0.2.1", dir);
  if (!prepared) return failed("prepare_update", prepared.error());

  const UpdateTarget target{run.channel, prepared->manifest, prepared->manifestBytes, prepared->pointer.seq};
  ApplyOptions options;
  options.launcherVersion = "0.2.1";
  options.workers = 8;
  const ProgressFn progress = [&c](const Progress& p) {
    // Stored before counting, so that file operations on other threads already go to the new
    // phase.
    c.last_phase.store(static_cast<int>(p.phase));
    on_event(c, stage_of_report(p.phase));
  };
  const CancelFlag cancel{false};
  if (auto applied = apply_update(*dir, **store, target, prepared->plan, options, progress, cancel); !applied) {
    return failed("apply_update", applied.error());
  }

  // Also reached when kill_at lies beyond the last event; the caller then sees Finished instead of
  // Killed.
  std::ostringstream line;
  line << "F";
  for (const auto& n : c.per_stage) line << ' ' << n.load();
  line << '\n';
  write_all(fd, line.str());
  return 0;
}

ChildOutcome failure(std::string text) {
  ChildOutcome o;
  o.kind = ChildOutcome::Failed;
  o.error = std::move(text);
  return o;
}

// Text and status must match: a SIGKILL without a K line, sent by someone else, is a failure, not
// a planned kill.
ChildOutcome parse(const std::string& said, int status) {
  const bool sigkill = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (said.starts_with("K ") && sigkill) {
    ChildOutcome o;
    o.kind = ChildOutcome::Killed;
    unsigned stage = 0;
    unsigned long long event = 0;
    // The bound keeps the cast valid for callers that index tables by stage.
    if (std::sscanf(said.c_str(), "K %u %llu", &stage, &event) != 2 || stage >= kStages) {
      return failure("unreadable kill report: " + said);
    }
    o.stage = static_cast<Stage>(stage);
    o.event = event;
    return o;
  }
  if (said.starts_with("F ") && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    ChildOutcome o;
    o.kind = ChildOutcome::Finished;
    std::istringstream in(said.substr(2));
    for (auto& n : o.counts.n) in >> n;
    if (!in) return failure("unreadable count report: " + said);
    return o;
  }
  std::string how = WIFEXITED(status)    ? "exited with " + std::to_string(WEXITSTATUS(status))
                    : WIFSIGNALED(status) ? "died of signal " + std::to_string(WTERMSIG(status))
                                          : "ended oddly";
  return failure("update child " + how + (said.empty() ? std::string() : ": " + said));
}

}  // namespace

ChildOutcome run_update_child(const UpdateRun& run) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failure("pipe2 failed");
  // The child leaves with _exit, but a sanitizer's exit path may still flush what the parent
  // had buffered when it forked: print it once, now.
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return failure("fork failed");
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent id
    // reveals that.
    if (::getppid() != parent) ::_exit(125);
    ::close(fds[0]);
    int rc = 1;
    // No exception may leave this block, or the child would go on running the caller's code as a
    // second copy of the test.
    try {
      rc = child_main(run, fds[1]);
    } catch (const std::exception& e) {
      write_all(fds[1], std::string("E exception: ") + e.what() + "\n");
    } catch (...) {
      write_all(fds[1], "E unknown exception\n");
    }
    ::_exit(rc);  // no atexit handlers, no second flush of the parent's buffers
  }
  ::close(fds[1]);

  // Read until the child's end closes (it dies or exits), then reap it.
  const auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
  std::string said;
  bool timed_out = false;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // The short wait lets the loop look at the deadline about every 200 ms even when the child
    // says nothing.
    const int ready = ::poll(&p, 1, 200);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Zero means end of file, which can come only because the parent closed its own copy of the
    // write end.
    if (got <= 0) break;
    said.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  if (timed_out) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return failure("update child still running after two minutes; it said: " + said);
  }
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return failure("waitpid failed");
  }
  return parse(said, status);
}

}  // namespace corbelwick::crash
