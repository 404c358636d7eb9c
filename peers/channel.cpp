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
                 std::shared_ptr<LibraryPageCache> pages)
    : source_(std::move(source)),
      name_(quoteTextShort(name)),
      dc_(std::move(dc)),
      pictures_(pictures ? std::move(pictures) : std::make_shared<PictureCache>()),
      pages_(pages ? std::move(pages) : std::make_shared<LibraryPageCache>()) {
  auto [ctx, cancel] = Context().withCancel();
  closed_ = ctx;
  markClosed_ = cancel;
}

std::shared_ptr<Channel> Channel::open(std::shared_ptr<RequestSource> source, std::string name,
                                       std::shared_ptr<webrtc::DataChannel> dc,
                                       std::shared_ptr<PictureCache> pictures,
                                       std::shared_ptr<LibraryPageCache> pages) {
  std::shared_ptr<Channel> ch(
      new Channel(std::move(source), std::move(name), dc, std::move(pictures), std::move(pages)));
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

void Channel::onOpen() {
  logf("{}: data channel open", name_);
}

void Channel::onClose() {
  logf("{}: data channel closed", name_);
  markClosed_();
  std::lock_guard lock(mu_);
  for (auto& [id, running] : running_)
    running.cancel();
}

void Channel::onBufferedAmountLow() {
  low_.poke();
}

void Channel::onMessage(bool binary, std::string_view data) {
  if (binary) return;
  std::optional<Request> request = Request::parse(data);
  if (!request) return;
  if (request->Op == "cancel") {
    std::lock_guard lock(mu_);
    auto [first, last] = running_.equal_range(request->Cancel);
    for (auto it = first; it != last; ++it)
      it->second.cancel();
    return;
  }
  start(std::move(*request));
}

void Channel::start(Request request) {
  auto [ctx, cancel] = Context().withCancel();
  std::uint64_t token;
  {
    std::lock_guard lock(mu_);
    if (running_.size() >= kMaxRunningRequests) {
      token = 0;
    } else {
      token = nextToken_++;
      running_.emplace(request.ID, Running{token, cancel});
    }
  }
  if (token == 0) {
    refuse(request.ID, "too many requests at once");
    return;
  }
  const std::uint32_t id = request.ID;
  try {
    std::thread([self = shared_from_this(), ctx = ctx, cancel = cancel, token,
                 request = std::move(request)] {
      self->handle(ctx, request);
      cancel();
      self->finished(request.ID, token);
    }).detach();
  } catch (const std::system_error&) {
    finished(id, token);
    refuse(id, "the server is busy; try again");
  }
}

void Channel::refuse(std::uint32_t id, std::string_view message) {
  // Running requests keep the queue near the high-water mark, so refusals get room above it;
  // a phone that has left that much unread as well isn't reading, and gets nothing more.
  if (dc_->bufferedAmount() > kBufferedHighWater + kRefusalRoom) return;
  (void)dc_->sendBinary(encodeFrame(id, kFrameError, message));
}

void Channel::finished(std::uint32_t id, std::uint64_t token) {
  std::lock_guard lock(mu_);
  auto [first, last] = running_.equal_range(id);
  for (auto it = first; it != last; ++it) {
    if (it->second.token == token) {
      running_.erase(it);
      return;
    }
  }
}

std::size_t Channel::runningRequests() const {
  std::lock_guard lock(mu_);
  return running_.size();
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
