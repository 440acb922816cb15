#pragma once
// The shell's task runtime: a few worker threads for asynchronous commands, and a larger blocking
// pool for work that waits on files, the network or the system. Threads are started on demand.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/clock.hpp"

namespace corbelwick::shell {

class ThreadPool {
 public:
  // `clock` decides how long shutdown() waits.
  explicit ThreadPool(std::size_t max_threads, std::shared_ptr<platform::Clock> clock = platform::real_clock());
  ~ThreadPool();  // stops taking work without waiting: a task still running ends with the process
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void spawn(std::function<void()> task);
  // Stops taking work and waits up to `wait` until every thread has finished; true when all have.
  bool shutdown(std::chrono::milliseconds wait);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t workers = 0, std::size_t blocking_threads = 64,
                       std::shared_ptr<platform::Clock> clock = platform::real_clock());
  void spawn(std::function<void()> task) { workers_.spawn(std::move(task)); }
  void spawn_blocking(std::function<void()> task) { blocking_.spawn(std::move(task)); }
  // Both pools within `wait` together: the blocking pool gets what the workers left of it.
  bool shutdown(std::chrono::milliseconds wait);

 private:
  std::shared_ptr<platform::Clock> clock_;
  ThreadPool workers_;
  ThreadPool blocking_;
};

}  // namespace corbelwick::shell
