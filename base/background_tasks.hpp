// Short background tasks: handling an offer, closing connections. They are detached (nobody
// joins them while the program runs), but they are counted, so that a test can wait for them
// before it destroys what they use.
//
// Thread safety: both functions may be called from any thread.
#pragma once

#include <functional>

namespace lumaro {

/** Runs `task` on a new detached thread; false when no thread could be started (the system is
 *  out of threads or memory), and then the task does not run. */
bool startBackgroundTask(std::function<void()> task);

/** Waits until every task started so far has ended. For tests. */
void waitForBackgroundTasks();

}  // namespace lumaro
