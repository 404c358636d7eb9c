#include "base/background_tasks.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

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
    std::lock_guard lock(count.mu);
    ++count.running;
  }
  try {
    std::thread([task = std::move(task), &count] {
      task();
      std::lock_guard lock(count.mu);
      if (--count.running == 0) count.ended.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard lock(count.mu);
    if (--count.running == 0) count.ended.notify_all();
    return false;
  }
}

void waitForBackgroundTasks() {
  TaskCount& count = taskCount();
  std::unique_lock lock(count.mu);
  count.ended.wait(lock, [&] { return count.running == 0; });
}

}  // namespace lumaro
