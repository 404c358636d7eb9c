/*
 * Counts detached threads so that a caller can wait until none is running; the count goes up
 * before a thread starts and down when its task returns or the start fails.
 */
#include "base/background_tasks.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/threads.hpp"

namespace lumaro {

namespace {

struct TaskCount {
  std::mutex mu;
  std::condition_variable ended;
  int running = 0;  // guarded by mu
};

TaskCount& taskCount() {
  static TaskCount* count = new TaskCount();  // detached tasks may outlive static destruction
  return *count;
}

}  // namespace

bool startBackgroundTask(std::function<void()> task) {
  TaskCount& count = taskCount();
  {
    // Counted before the start: a wait begun right after this call must already see the task.
    std::lock_guard lock(count.mu);
    ++count.running;
  }
  Result<std::thread> thread = startThread(systemThread, [task = std::move(task), &count] {
    task();
    std::lock_guard lock(count.mu);
    if (--count.running == 0) count.ended.notify_all();
  });
  if (thread) {
    thread.value().detach();
    return true;
  }
  // The lambda never ran, so its decrement is done here.
  std::lock_guard lock(count.mu);
  if (--count.running == 0) count.ended.notify_all();
  return false;
}

void waitForBackgroundTasks() {
  TaskCount& count = taskCount();
  std::unique_lock lock(count.mu);
  count.ended.wait(lock, [&] { return count.running == 0; });
}

}  // namespace lumaro
