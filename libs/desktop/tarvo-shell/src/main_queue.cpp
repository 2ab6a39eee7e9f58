/*
 * Jobs posted from any thread wait under a mutex until run_pending runs them in one batch. The
 * wakeup runs outside the lock, and only for the first post since the last run_pending. After
 * close, posts return false and the jobs still waiting are discarded.
 */
#include "tarvo/shell/main_queue.hpp"

#include <utility>

namespace tarvo::shell {

void MainThreadQueue::set_wakeup(std::function<void()> wakeup) {
  std::lock_guard lock(mutex_);
  wakeup_ = std::move(wakeup);
}

bool MainThreadQueue::post(Job job) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    if (!wake_pending_) {
      wake_pending_ = true;
      wake = wakeup_;
    }
  }
  if (wake) wake();
  return true;
}

void MainThreadQueue::run_pending() {
  std::deque<Job> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(jobs_);
    // Cleared before the batch runs, so a job posted while the batch runs causes a fresh wakeup.
    wake_pending_ = false;
  }
  for (Job& job : batch) job();
}

void MainThreadQueue::close() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(jobs_);
  }
}

}  // namespace tarvo::shell
