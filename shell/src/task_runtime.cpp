/*
 * Runs queued tasks on two pools of detached threads, which are started on demand and stopped
 * within a time limit. A pool's mutex guards its queue and counters: spawning queues a task and
 * wakes or starts a thread, and each thread takes tasks until the pool is stopping and the queue
 * is empty. Shutdown refuses new tasks but lets queued ones run while it waits by the pool's
 * clock.
 */
#include "shell/task_runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace corbelwick::shell {

struct ThreadPool::State {
  explicit State(std::shared_ptr<platform::Clock> c) : clock(std::move(c)) {}
  const std::shared_ptr<platform::Clock> clock;
  std::mutex mutex;
  std::condition_variable wake;        // work arrived or stopping
  std::atomic<bool> all_ended{false};  // raised when the last thread ends after stopping
  std::deque<std::function<void()>> queue;
  std::size_t max_threads = 1;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

// Threads are detached and keep the state alive themselves, so that a task that outlives the
// pool (the window closed while it ran) touches nothing that is gone.
void work(std::shared_ptr<ThreadPool::State> s) {
  std::unique_lock lock(s->mutex);
  while (true) {
    ++s->idle;
    s->wake.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
    --s->idle;
    if (s->queue.empty()) break;  // stopping
    auto task = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // destroy what the task captured before taking the lock again
    lock.lock();
  }
  if (--s->threads == 0) s->all_ended.store(true);
}

}  // namespace

ThreadPool::ThreadPool(std::size_t max_threads, std::shared_ptr<platform::Clock> clock)
    : state_(std::make_shared<State>(std::move(clock))) {
  state_->max_threads = std::max<std::size_t>(1, max_threads);
}

ThreadPool::~ThreadPool() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
}

void ThreadPool::spawn(std::function<void()> task) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return;
  state_->queue.push_back(std::move(task));
  // A notified thread still counts as idle until it wakes, so the count is compared with the
  // queue's length, not with zero. With one idle thread and two quick spawns, the second sees 1 <
  // 2 and starts another thread.
  if (state_->idle < state_->queue.size() && state_->threads < state_->max_threads) {
    ++state_->threads;
    std::thread(work, state_).detach();
  } else {
    state_->wake.notify_one();
  }
}

bool ThreadPool::shutdown(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
  platform::Clock& clock = *state_->clock;
  const auto until = clock.now() + wait;
  while (state_->threads != 0) {
    const auto left = until - clock.now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    // Threads need the mutex to take tasks and to count themselves out, so holding it through the
    // sleep would stall them until the time ran out.
    lock.unlock();
    clock.sleep(left, &state_->all_ended);
    lock.lock();
  }
  return true;
}

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t blocking_threads, std::shared_ptr<platform::Clock> clock)
    : clock_(clock),
      workers_(workers != 0 ? workers : std::max(2u, std::thread::hardware_concurrency()), clock),
      blocking_(blocking_threads, clock) {}

bool TaskRuntime::shutdown(std::chrono::milliseconds wait) {
  const auto until = clock_->now() + wait;
  const bool a = workers_.shutdown(wait);
  // Both pools share one deadline: of 500 ms, if the workers take 300, the blocking pool gets 200.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_->now());
  const bool b = blocking_.shutdown(std::max(left, std::chrono::milliseconds(0)));
  return a && b;
}

}  // namespace corbelwick::shell
