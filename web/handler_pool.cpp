#include "web/handler_pool.hpp"

#include <utility>

namespace lumaro {

HandlerPool::HandlerPool(std::size_t threads, std::size_t waiting, StartThread startThread)
    : maxThreads_(threads == 0 ? 1 : threads),
      maxWaiting_(waiting),
      startThread_(std::move(startThread)) {}

HandlerPool::~HandlerPool() {
  stop();
}

bool HandlerPool::submit(std::function<void()>& job) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  if (running_ + waiting_.size() >= maxThreads_ + maxWaiting_) return false;
  // Another thread only when no idle one is left for this job.
  if (idle_ <= waiting_.size() && threads_.size() < maxThreads_) {
    // Refused, the threads already there take the job in turn; with none, it is refused.
    if (Result<std::thread> thread = startThread(startThread_, [this] { run(); })) {
      threads_.push_back(std::move(thread).value());
      ++idle_;  // counted from its start, so that the next job does not start one more
    }
  }
  if (threads_.empty()) return false;
  waiting_.push_back(std::move(job));
  lock.unlock();
  wake_.notify_one();
  return true;
}

void HandlerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    std::function<void()> job = std::move(waiting_.front());
    waiting_.pop_front();
    --idle_;
    ++running_;
    lock.unlock();
    job();
    // The job's captures go before the lock is taken again: their destructors may call back
    // into whoever submitted the job.
    job = nullptr;
    lock.lock();
    --running_;
    ++idle_;
  }
}

void HandlerPool::stop() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(waiting_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  // Dropped here, outside the lock, for the same reason as in run().
  dropped.clear();
}

}  // namespace lumaro
