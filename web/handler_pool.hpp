// The threads that run the setup page's request handlers: at most a fixed number, started as
// requests need them, with a bounded number of requests waiting for one. A handler may block
// for a long time (pairing waits for the relay), so handlers never run on the I/O thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/threads.hpp"

namespace lumaro {

class HandlerPool {
 public:
  /** Tests replace it to see what happens when the system refuses new threads. */
  using StartThread = lumaro::StartThread;

  HandlerPool(std::size_t threads, std::size_t waiting, StartThread startThread);
  /** Stops, as stop() does. */
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  /** Runs `job` on a pool thread. False, with `job` not taken, when the jobs running and waiting
   *  are already at the pool's bound, when the pool has stopped, or when no thread is running
   *  and none could be started. */
  bool submit(std::function<void()>& job);

  /** Lets the running jobs finish, drops the waiting ones and joins the threads. Must not be
   *  called from a job. */
  void stop();

 private:
  void run();

  const std::size_t maxThreads_;
  const std::size_t maxWaiting_;
  const StartThread startThread_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> waiting_;  // guarded by mu_
  std::vector<std::thread> threads_;           // guarded by mu_
  std::size_t idle_ = 0;                       // threads waiting for a job; guarded by mu_
  std::size_t running_ = 0;                    // jobs being run; guarded by mu_
  bool stopping_ = false;                      // guarded by mu_
};

}  // namespace lumaro
