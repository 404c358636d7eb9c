// Background tasks of the relay loop: closing an unpaired app's connections and handling
// offers. They are detached (nobody joins them while the program runs), but they are counted,
// so that a test can wait for them before it destroys the Service they use.
//
// Thread safety: both functions may be called from any thread.
#pragma once

#include <functional>

namespace lumaro {

/** Runs `task` on a new detached thread. */
void startBackgroundTask(std::function<void()> task);

/** Waits until every task started so far has ended. For tests. */
void waitForBackgroundTasks();

}  // namespace lumaro
