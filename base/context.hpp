// Cancellation contexts and wake-up signals: the two things that waits in this program observe.
//
// A Context is cancelled explicitly (its Canceller, or an ancestor's) or ends at its deadline
// (its own or an ancestor's, whichever is earlier). Deadlines are checked when asked for, so no
// timer thread exists; waits below end no later than the deadline.
//
// Thread safety: every operation of Context, Canceller and WakeSignal may be called from any
// thread at any time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace lumaro {

using Clock = std::chrono::steady_clock;

namespace detail {
struct ContextState;
struct WaitPoint;
struct SignalState;
}  // namespace detail

class Context;

/** Cancels the context it was made with (and every context derived from it). Copyable;
 *  cancelling twice is harmless. */
class Canceller {
 public:
  Canceller() = default;
  void operator()() const;

 private:
  friend class Context;
  explicit Canceller(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

class Context {
 public:
  /** The background context: never cancelled, no deadline. */
  Context();

  /** A child that ends when this one ends or when its Canceller is called. */
  std::pair<Context, Canceller> withCancel() const;
  /** A child that also ends at `deadline`. */
  std::pair<Context, Canceller> withDeadline(Clock::time_point deadline) const;
  std::pair<Context, Canceller> withTimeout(Clock::duration timeout) const {
    return withDeadline(Clock::now() + timeout);
  }

  bool done() const;
  /** Why the context ended: "context canceled" or "context deadline exceeded" (kinds
   *  "canceled" and "deadline"); a success while it has not ended. */
  Status err() const;
  /** The earliest deadline of this context and its ancestors. */
  std::optional<Clock::time_point> deadline() const;

  /** Waits until the context ends or `timeout` passes; true when it ended. */
  bool sleepFor(Clock::duration timeout) const;

  /** Calls `fn` once when the context is cancelled (not when a deadline passes), or at once
   *  when it already is. Returns an id for removeCallback. `fn` must not block. */
  std::uint64_t addCallback(std::function<void()> fn) const;
  void removeCallback(std::uint64_t id) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

/** A signal with room for one pending wake-up. Senders never block; a wake-up sent while one
 *  is pending is dropped. */
class WakeSignal {
 public:
  WakeSignal();
  /** Offers one wake-up without waiting. */
  void poke();
  /** Takes the pending wake-up, if any. */
  bool take();

 private:
  friend class Waiter;
  std::shared_ptr<detail::SignalState> state_;
};

/** Waits for the first of several events: contexts ending, wake-up signals, a time-out.
 *  Build one per wait, add what it should watch, then call waitFor. */
class Waiter {
 public:
  enum class Outcome { kTimedOut, kContextEnded, kWoken };
  struct Result {
    Outcome outcome;
    /** Index of the context or signal (in the order added) that ended the wait. */
    std::size_t index;
  };

  Waiter();
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  Waiter& watch(const Context& context);
  Waiter& watch(WakeSignal& signal);
  /** Contexts are checked first, then signals (a pending wake-up is taken), then the clock. */
  Result waitFor(Clock::duration timeout);

 private:
  std::shared_ptr<detail::WaitPoint> point_;
  std::vector<std::pair<Context, std::uint64_t>> contexts_;
  std::vector<WakeSignal*> signals_;
};

}  // namespace lumaro
