#include "shell/task_runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace corbelwick::shell {

struct ThreadPool::State {
  std::mutex mutex;
  std::condition_variable wake;      // work arrived or stopping
  std::condition_variable finished;  // a thread ended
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
  --s->threads;
  s->finished.notify_all();
}

}  // namespace

ThreadPool::ThreadPool(std::size_t max_threads) : state_(std::make_shared<State>()) {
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
  return state_->finished.wait_for(lock, wait, [&] { return state_->threads == 0; });
}

TaskRuntime::TaskRuntime(std::size_t workers, std::size_t blocking_threads)
    : workers_(workers != 0 ? workers : std::max(2u, std::thread::hardware_concurrency())),
      blocking_(blocking_threads) {}

bool TaskRuntime::shutdown(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  const bool a = workers_.shutdown(wait);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  const bool b = blocking_.shutdown(std::max(left, std::chrono::milliseconds(0)));
  return a && b;
}

}  // namespace corbelwick::shell
