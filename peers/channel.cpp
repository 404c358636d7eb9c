#include "peers/channel.hpp"

#include <system_error>
#include <thread>

#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/message_text.hpp"
#include "peers/frame.hpp"

namespace lumaro {

std::optional<Request> Request::parse(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc) return std::nullopt;
  Request r;
  JsonFields fields(doc.value());
  fields.unsigned32("id", r.ID)
      .text("op", r.Op)
      .text("track", r.Track)
      .integer("start", r.Start)
      .integer("length", r.Length)
      .unsigned32("cancel", r.Cancel)
      .integer("offset", r.Offset)
      .integer("limit", r.Limit)
      .text("artist", r.Artist);
  if (!fields.ok()) return std::nullopt;
  return r;
}

Channel::Channel(std::shared_ptr<RequestSource> source, std::string name,
                 std::shared_ptr<webrtc::DataChannel> dc, std::shared_ptr<PictureCache> pictures,
                 std::shared_ptr<LibraryPageCache> pages, ConnectionAllowance allowance)
    : source_(std::move(source)),
      name_(quoteTextShort(name)),
      dc_(std::move(dc)),
      pictures_(pictures ? std::move(pictures) : std::make_shared<PictureCache>()),
      pages_(pages ? std::move(pages) : std::make_shared<LibraryPageCache>()),
      allowance_(std::move(allowance)) {
  auto [ctx, cancel] = Context().withCancel();
  closed_ = ctx;
  markClosed_ = cancel;
}

Channel::~Channel() {
  releaseChannelSlot();
}

std::shared_ptr<Channel> Channel::open(std::shared_ptr<RequestSource> source, std::string name,
                                       std::shared_ptr<webrtc::DataChannel> dc,
                                       std::shared_ptr<PictureCache> pictures,
                                       std::shared_ptr<LibraryPageCache> pages,
                                       ConnectionAllowance allowance) {
  if (!allowance.channels || !allowance.requests) allowance = ConnectionAllowance::within(nullptr);
  if (!allowance.channels->take()) {
    // Each channel may run its own requests: without this bound a phone could open channels
    // until the server ran out of threads.
    logf("{}: closed a data channel beyond the {} one connection may have open",
         quoteTextShort(name), kChannelsPerConnection);
    dc->close();
    return nullptr;
  }
  std::shared_ptr<Channel> ch(new Channel(std::move(source), std::move(name), dc,
                                          std::move(pictures), std::move(pages),
                                          std::move(allowance)));
  ch->holdsSlot_ = true;
  dc->setBufferedAmountLowThreshold(kBufferedLowThreshold);
  // The data channel's callbacks hold the channel until it closes.
  dc->setCallbacks({
      .bufferedAmountLow = [ch] { ch->onBufferedAmountLow(); },
      .open = [ch] { ch->onOpen(); },
      .close = [ch] { ch->onClose(); },
      .message = [ch](bool binary, std::string_view data) { ch->onMessage(binary, data); },
  });
  return ch;
}

void Channel::releaseChannelSlot() {
  if (holdsSlot_.exchange(false)) allowance_.channels->give();
}

void Channel::onOpen() {
  logf("{}: data channel open", name_);
}

void Channel::onClose() {
  logf("{}: data channel closed", name_);
  markClosed_();
  std::deque<Queued> dropped;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& [id, running] : running_)
      running.cancel();
    std::swap(dropped, queued_);
  }
  for (std::size_t i = 0; i < dropped.size(); ++i)
    allowance_.requests->give();
  releaseChannelSlot();
  std::lock_guard lock(refusalMu_);
  refusals_.clear();
}

void Channel::onBufferedAmountLow() {
  low_.poke();
  sendRefusals();
}

void Channel::onMessage(bool binary, std::string_view data) {
  if (binary) return;
  std::optional<Request> request = Request::parse(data);
  if (!request) return;
  if (request->Op == "cancel") {
    std::size_t unqueued = 0;
    {
      std::lock_guard lock(mu_);
      auto [first, last] = running_.equal_range(request->Cancel);
      for (auto it = first; it != last; ++it)
        it->second.cancel();
      // A queued request that is cancelled never runs; like a running one that is cancelled,
      // it gets no frame.
      for (auto it = queued_.begin(); it != queued_.end();) {
        if (it->request.ID == request->Cancel) {
          it = queued_.erase(it);
          ++unqueued;
        } else {
          ++it;
        }
      }
    }
    for (std::size_t i = 0; i < unqueued; ++i)
      allowance_.requests->give();
    return;
  }
  // A queued request keeps its texts: a text longer than any real request would need is
  // refused rather than held.
  if (data.size() > kMaxRequestBytes) {
    refuse(request->ID, "the request is too long");
    return;
  }
  start(std::move(*request));
}

Channel::Started Channel::run(Request request, std::uint64_t token) {
  auto [ctx, cancel] = Context().withCancel();
  running_.emplace(request.ID, Running{token, cancel});
  return Started{std::move(request), token, ctx, cancel};
}

void Channel::start(Request request) {
  std::optional<Started> now;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    const bool room = running_.size() < kMaxRunningRequests || queued_.size() < kMaxQueuedRequests;
    if (room && allowance_.requests->take()) {
      const std::uint64_t token = nextToken_++;
      if (running_.size() < kMaxRunningRequests && queued_.empty()) {
        now = run(std::move(request), token);
      } else {
        queued_.push_back(Queued{std::move(request), token});
        return;
      }
    }
  }
  if (!now) {
    refuse(request.ID, "too many requests at once");
    return;
  }
  launch(std::move(*now));
}

void Channel::launch(Started first) {
  std::optional<Started> next = std::move(first);
  while (next) {
    const std::uint32_t id = next->request.ID;
    const std::uint64_t token = next->token;
    try {
      std::thread([self = shared_from_this(), started = std::move(*next)]() mutable {
        self->work(std::move(started));
      }).detach();
      return;
    } catch (const std::system_error&) {
      // No thread for it: the request is refused, and so is each queued one that would have
      // waited for it.
      next = finished(id, token);
      refuse(id, "the server is busy; try again");
    }
  }
}

void Channel::work(Started next) {
  // One thread runs its request and then, while requests wait, the first of them: a queue
  // drains without a thread started per request.
  for (;;) {
    handle(next.ctx, next.request);
    next.cancel();
    std::optional<Started> following = finished(next.request.ID, next.token);
    sendRefusals();
    if (!following) return;
    next = std::move(*following);
  }
}

void Channel::refuse(std::uint32_t id, std::string message) {
  bool overflow = false;
  {
    std::lock_guard lock(refusalMu_);
    if (refusals_.size() >= kMaxPendingRefusals) {
      overflow = true;
    } else {
      refusals_.emplace_back(id, std::move(message));
    }
  }
  if (overflow) {
    // The phone keeps asking but reads none of its answers: nothing more can be promised to it.
    logf("{}: closed the data channel: the phone reads none of its answers", name_);
    dc_->close();
    return;
  }
  sendRefusals();
}

void Channel::sendRefusals() {
  // Running requests keep the send buffer near the high-water mark, so refusals get room above
  // it; beyond that they wait, in order, for the buffer to drain. The stack's send never waits.
  // The stack may report a low buffer from inside a send, on the sending thread: that call finds
  // the loop below already running and leaves the work to it.
  std::lock_guard lock(refusalMu_);
  if (sendingRefusals_) return;
  sendingRefusals_ = true;
  while (!refusals_.empty() && dc_->bufferedAmount() <= kBufferedHighWater + kRefusalRoom) {
    const auto [id, message] = refusals_.front();
    refusals_.pop_front();
    if (!dc_->sendBinary(encodeFrame(id, kFrameError, message))) {
      refusals_.clear();  // closed: nobody is left to tell
      break;
    }
  }
  sendingRefusals_ = false;
}

std::optional<Channel::Started> Channel::finished(std::uint32_t id, std::uint64_t token) {
  std::optional<Started> next;
  {
    std::lock_guard lock(mu_);
    auto [first, last] = running_.equal_range(id);
    for (auto it = first; it != last; ++it) {
      if (it->second.token == token) {
        running_.erase(it);
        break;
      }
    }
    if (!closing_ && !queued_.empty() && running_.size() < kMaxRunningRequests) {
      Queued q = std::move(queued_.front());
      queued_.pop_front();
      next = run(std::move(q.request), q.token);
    }
  }
  allowance_.requests->give();
  return next;
}

std::size_t Channel::runningRequests() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

std::size_t Channel::queuedRequests() const {
  std::lock_guard lock(mu_);
  return queued_.size();
}

Status Channel::send(const Context& ctx, std::uint32_t id, std::uint8_t kind,
                     std::string_view payload) {
  const std::string frame = encodeFrame(id, kind, payload);
  std::lock_guard lock(sendMu_);
  while (dc_->bufferedAmount() > kBufferedHighWater) {
    Waiter waiter;
    waiter.watch(closed_).watch(ctx).watch(low_);
    const Waiter::Result woke = waiter.waitFor(kBufferedRecheck);
    if (woke.outcome == Waiter::Outcome::kContextEnded) {
      if (woke.index == 0) return Error("closed");
      return ctx.err();
    }
  }
  return dc_->sendBinary(frame);
}

Status Channel::sendAll(const Context& ctx, std::uint32_t id, std::string_view answer) {
  while (answer.size() > kFramePayloadSize) {
    if (Status sent = send(ctx, id, kFramePart, answer.substr(0, kFramePayloadSize)); !sent) {
      return sent;
    }
    answer.remove_prefix(kFramePayloadSize);
  }
  return send(ctx, id, kFrameLast, answer);
}

Status Channel::fail(std::uint32_t id, std::string_view message) {
  return send(Context(), id, kFrameError, message);
}

}  // namespace lumaro
