#pragma once
// The one FIFO from every other thread to the main thread: replies answered
// on worker threads and the start of each event batch travel through it, so
// the main thread sends them to the page in the order they were posted.
// One wake-up per batch, never one per job.

#include <deque>
#include <functional>
#include <mutex>

namespace tarvo::shell {

class MainThreadQueue {
 public:
  using Job = std::function<void()>;

  MainThreadQueue() = default;
  MainThreadQueue(const MainThreadQueue&) = delete;
  MainThreadQueue& operator=(const MainThreadQueue&) = delete;

  // Called on the posting thread, without a lock held, when a job enters an
  // empty queue that is not being drained: the consumer should then call
  // run_pending() on the main thread once.
  void set_wakeup(std::function<void()> wakeup);

  // Any thread. False once closed (the job is dropped).
  bool post(Job job);

  // Main thread: runs every job posted before the call, in order. Jobs they
  // post run in the next batch.
  void run_pending();

  // Drops what is queued and refuses further posts; the jobs are destroyed
  // on the calling thread.
  void close();

 private:
  std::mutex mutex_;
  std::deque<Job> jobs_;          // under mutex_
  bool wake_pending_ = false;     // under mutex_
  bool closed_ = false;           // under mutex_
  std::function<void()> wakeup_;  // under mutex_
};

}  // namespace tarvo::shell
