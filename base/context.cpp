/*
 * Implements cancellable waiting: contexts form a tree, a wake signal holds one pending flag, and
 * a Waiter sleeps on both kinds. Cancelling a context runs its callbacks and then cancels its
 * children; a watching Waiter has registered such a callback, which bumps the sequence number of
 * its wait point. A poke bumps the same number. Deadlines fire nothing: err() compares them with
 * the clock, and waitFor() limits its sleep by them.
 */
#include "base/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

namespace lumaro {
namespace detail {

// A child keeps its parent alive, while the parent knows its children weakly; strong pointers both
// ways would form a cycle that is never freed.
struct ContextState {
  std::mutex mu;
  bool cancelled = false;                                    // guarded by mu
  std::optional<Clock::time_point> deadline;                 // fixed at creation
  std::shared_ptr<ContextState> parent;                      // fixed at creation
  std::uint64_t nextId = 1;                                  // guarded by mu
  std::map<std::uint64_t, std::function<void()>> callbacks;  // guarded by mu
  std::vector<std::weak_ptr<ContextState>> children;         // guarded by mu
};

/** Where a Waiter sleeps; anything it watches bumps `seq` and wakes it. */
struct WaitPoint {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t seq = 0;  // guarded by mu

  void notify() {
    {
      std::lock_guard lock(mu);
      ++seq;
    }
    cv.notify_all();
  }
};

struct SignalState {
  std::mutex mu;
  bool pending = false;                           // guarded by mu
  std::vector<std::weak_ptr<WaitPoint>> waiters;  // guarded by mu
};

namespace {

// The lists are swapped out under the lock and used after it is released, so a callback may add or
// remove callbacks on this same context without deadlock. A second cancel finds the flag set and
// returns.
void cancelState(const std::shared_ptr<ContextState>& state) {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<ContextState>> children;
  {
    std::lock_guard lock(state->mu);
    if (state->cancelled) return;
    state->cancelled = true;
    callbacks.swap(state->callbacks);
    children.swap(state->children);
  }
  for (auto& [id, fn] : callbacks)
    fn();
  for (auto& weak : children) {
    if (auto child = weak.lock()) cancelState(child);
  }
}

}  // namespace
}  // namespace detail

using detail::ContextState;

void Canceller::operator()() const {
  if (state_) detail::cancelState(state_);
}

Context::Context() : state_(std::make_shared<ContextState>()) {}

std::pair<Context, Canceller> Context::withCancel() const {
  auto child = std::make_shared<ContextState>();
  child->parent = state_;
  bool parentCancelled = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) {
      parentCancelled = true;
    } else {
      auto& kids = state_->children;
      // Drop children that are gone before the list doubles, so long-lived parents with many
      // short-lived children stay small.
      if (kids.size() >= 16 && kids.size() == kids.capacity()) {
        kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }),
                   kids.end());
      }
      kids.push_back(child);
    }
  }
  // Such a child was not entered in the parent's list, so no later cancel would reach it. No lock
  // is needed: nobody else has the child yet.
  if (parentCancelled) child->cancelled = true;
  return {Context(child), Canceller(child)};
}

std::pair<Context, Canceller> Context::withDeadline(Clock::time_point deadline) const {
  auto [ctx, cancel] = withCancel();
  ctx.state_->deadline = deadline;  // not yet shared with anyone else
  return {ctx, cancel};
}

bool Context::done() const {
  return !err().ok();
}

// Walks from this context up to the root and reports the first reason found. At each level
// cancellation comes before the deadline, but a child's passed deadline is reported ahead of a
// parent's cancellation.
Status Context::err() const {
  const auto now = Clock::now();
  for (ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    {
      std::lock_guard lock(s->mu);
      if (s->cancelled) return Error("context canceled", "canceled");
    }
    if (s->deadline && now >= *s->deadline) return Error("context deadline exceeded", "deadline");
  }
  return Status();
}

std::optional<Clock::time_point> Context::deadline() const {
  std::optional<Clock::time_point> earliest;
  for (ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!earliest || *s->deadline < *earliest)) earliest = s->deadline;
  }
  return earliest;
}

bool Context::sleepFor(Clock::duration timeout) const {
  Waiter waiter;
  waiter.watch(*this);
  return waiter.waitFor(timeout).outcome == Waiter::Outcome::kContextEnded;
}

std::uint64_t Context::addCallback(std::function<void()> fn) const {
  std::unique_lock lock(state_->mu);
  // Too late to register, so fn runs here in the caller's thread, after unlocking. The 0 returned
  // is no real id, since ids start at 1, and removeCallback ignores it.
  if (state_->cancelled) {
    lock.unlock();
    fn();
    return 0;
  }
  const auto id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  return id;
}

void Context::removeCallback(std::uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id);
}

WakeSignal::WakeSignal() : state_(std::make_shared<detail::SignalState>()) {}

void WakeSignal::poke() {
  std::vector<std::shared_ptr<detail::WaitPoint>> toWake;
  {
    std::lock_guard lock(state_->mu);
    // Pokes merge until take(): the first one notifies the waiters, and a Waiter that starts
    // watching later sees the flag in waitFor before it sleeps.
    if (state_->pending) return;
    state_->pending = true;
    for (auto& weak : state_->waiters) {
      if (auto point = weak.lock()) toWake.push_back(std::move(point));
    }
  }
  for (auto& point : toWake)
    point->notify();
}

bool WakeSignal::take() {
  std::lock_guard lock(state_->mu);
  const bool was = state_->pending;
  state_->pending = false;
  return was;
}

Waiter::Waiter() : point_(std::make_shared<detail::WaitPoint>()) {}

Waiter::~Waiter() {
  for (auto& [ctx, id] : contexts_)
    ctx.removeCallback(id);
  for (WakeSignal* signal : signals_) {
    std::lock_guard lock(signal->state_->mu);
    auto& list = signal->state_->waiters;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](auto& w) {
                                auto p = w.lock();
                                return !p || p == point_;
                              }),
               list.end());
  }
}

Waiter& Waiter::watch(const Context& context) {
  std::weak_ptr<detail::WaitPoint> weak = point_;
  // cancelState may have taken this callback out before the destructor removes it, so it can run
  // late; the weak pointer then finds nothing to wake.
  const auto id = context.addCallback([weak] {
    if (auto point = weak.lock()) point->notify();
  });
  contexts_.emplace_back(context, id);
  return *this;
}

Waiter& Waiter::watch(WakeSignal& signal) {
  {
    std::lock_guard lock(signal.state_->mu);
    signal.state_->waiters.push_back(point_);
  }
  // Kept as a plain pointer that the destructor uses, so the signal must outlive the Waiter.
  signals_.push_back(&signal);
  return *this;
}

Waiter::Result Waiter::waitFor(Clock::duration timeout) {
  // With a 5 s timeout and a deadline 2 s away the sleep ends after 2 s, as kContextEnded.
  auto until = Clock::now() + timeout;
  for (auto& [ctx, id] : contexts_) {
    if (auto d = ctx.deadline(); d && *d < until) until = *d;
  }
  for (;;) {
    // Read before the checks below. If seen is 3 and a poke lands after them, seq is 4 and the
    // loop checks again rather than sleeping through it.
    std::uint64_t seen;
    {
      std::lock_guard lock(point_->mu);
      seen = point_->seq;
    }
    // Contexts go first: when one has ended, a pending poke isn't taken and stays for the next
    // wait.
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
      if (contexts_[i].first.done()) return {Outcome::kContextEnded, i};
    }
    for (std::size_t i = 0; i < signals_.size(); ++i) {
      if (signals_[i]->take()) return {Outcome::kWoken, i};
    }
    std::unique_lock lock(point_->mu);
    if (point_->seq != seen) continue;
    if (Clock::now() >= until) {
      lock.unlock();
      // A deadline of a watched context may be what ended the wait.
      for (std::size_t i = 0; i < contexts_.size(); ++i) {
        if (contexts_[i].first.done()) return {Outcome::kContextEnded, i};
      }
      return {Outcome::kTimedOut, 0};
    }
    point_->cv.wait_until(lock, until, [&] { return point_->seq != seen; });
  }
}

}  // namespace lumaro
