// One open "lm" data channel to one phone app: the phone's JSON requests come in as text
// messages, each answer goes out as binary frames (peers/frame.hpp). Up to 16 requests run at
// the same time, each with its own cancellation; up to 64 more wait in a queue, in the order they
// came, and start as running ones end. Sending waits whenever more than 2 MiB are queued in the
// data channel, so a song never floods memory.
//
// What a phone may hold is bounded at three levels, so that neither threads nor memory grow with
// what it sends: a channel runs at most 16 requests and queues 64, a connection opens at most 4
// channels and holds at most 128 requests (running or queued) over all of them, and an app, over
// its connections, at most 256. A request beyond a bound is refused with an error frame. Every
// request ends in exactly one last or error frame, unless the phone cancels it or the channel
// closes.
//
// Lifetime: the channel object is held by the callbacks registered on the data channel and by
// the threads of its running requests, and lives as long as those.
//
// Locks: `sendMu_` serialises whole frames, from the start of a frame's flow-control wait until
// the stack has it; `mu_` guards the running and queued requests; `refusalMu_` guards the
// refusals not yet sent. None is held while another is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/result.hpp"
#include "peers/library_page_cache.hpp"
#include "peers/picture_cache.hpp"
#include "peers/request_source.hpp"
#include "peers/webrtc.hpp"

namespace lumaro {

/** One request as the phone sends it; a missing key reads as 0 or the empty text. */
struct Request {
  std::uint32_t ID = 0;
  std::string Op;
  std::string Track;
  std::int64_t Start = 0;
  std::int64_t Length = 0;
  std::uint32_t Cancel = 0;
  std::int64_t Offset = 0;
  std::int64_t Limit = 0;
  std::string Artist;

  /** Nothing when the text is not JSON or a member has the wrong type. */
  static std::optional<Request> parse(std::string_view text);
};

/** Flow control of the send buffer. */
inline constexpr std::uint64_t kBufferedLowThreshold = 524'288;
inline constexpr std::uint64_t kBufferedHighWater = 2'097'152;
/** Room above the high-water mark for the small error frames of refused requests. */
inline constexpr std::uint64_t kRefusalRoom = 1'048'576;
inline constexpr std::chrono::milliseconds kBufferedRecheck{200};

/** Requests of one channel that run at once, each on a thread of its own. */
inline constexpr std::size_t kMaxRunningRequests = 16;
/** Requests of one channel that wait for one of those to end; beyond them a request is refused. */
inline constexpr std::size_t kMaxQueuedRequests = 64;
/** "lm" channels one connection may have open; a channel beyond them is closed at once. */
inline constexpr std::size_t kChannelsPerConnection = 4;
/** Requests, running or queued, over all channels of one connection, and of one app. */
inline constexpr std::size_t kRequestsPerConnection = 128;
inline constexpr std::size_t kRequestsPerApp = 256;
/** The longest request text a channel takes: a queued request holds its texts. */
inline constexpr std::size_t kMaxRequestBytes = 65536;
/** Refusals waiting for room in the send buffer; a phone that leaves more unread while it keeps
 *  asking has its channel closed. */
inline constexpr std::size_t kMaxPendingRefusals = 1024;

/**
 * A count with a limit, inside an optional enclosing one: taking one here takes one from every
 * enclosing count too, and fails without taking anything when any of them is full. Thread safe.
 */
class Allowance {
 public:
  explicit Allowance(std::size_t limit, std::shared_ptr<Allowance> outer = nullptr)
      : limit_(limit), outer_(std::move(outer)) {}
  Allowance(const Allowance&) = delete;
  Allowance& operator=(const Allowance&) = delete;

  bool take() {
    std::size_t now = taken_.load();
    do {
      if (now >= limit_) return false;
    } while (!taken_.compare_exchange_weak(now, now + 1));
    if (outer_ && !outer_->take()) {
      --taken_;
      return false;
    }
    return true;
  }
  void give() {
    --taken_;
    if (outer_) outer_->give();
  }
  std::size_t taken() const { return taken_.load(); }

 private:
  const std::size_t limit_;
  const std::shared_ptr<Allowance> outer_;
  std::atomic<std::size_t> taken_{0};
};

/** What the channels of one connection share: their number, and their requests (counted
 *  against the app's allowance too). */
struct ConnectionAllowance {
  std::shared_ptr<Allowance> channels;
  std::shared_ptr<Allowance> requests;

  /** A connection's allowance within `app` (one of its own when none is given). */
  static ConnectionAllowance within(std::shared_ptr<Allowance> app) {
    if (!app) app = std::make_shared<Allowance>(kRequestsPerApp);
    return {std::make_shared<Allowance>(kChannelsPerConnection),
            std::make_shared<Allowance>(kRequestsPerConnection, std::move(app))};
  }
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  /** Takes over a data channel labelled "lm"; `name` (the paired app's name, quoted in the log)
   *  prefixes the channel's log lines. When the connection already has all the channels its
   *  allowance permits, the data channel is closed instead and the result is null. */
  static std::shared_ptr<Channel> open(std::shared_ptr<RequestSource> source, std::string name,
                                       std::shared_ptr<webrtc::DataChannel> dc,
                                       std::shared_ptr<PictureCache> pictures = nullptr,
                                       std::shared_ptr<LibraryPageCache> pages = nullptr,
                                       ConnectionAllowance allowance = {});
  ~Channel();

  /** Sends one frame, first waiting while more than 2 MiB are queued. Fails with "closed" when
   *  the channel closes during the wait, with the context's error when it ends during the
   *  wait, or with the stack's error. */
  Status send(const Context& ctx, std::uint32_t id, std::uint8_t kind, std::string_view payload);
  /** Sends a whole answer in frames of up to 16384 payload bytes, the last of kind 1. */
  Status sendAll(const Context& ctx, std::uint32_t id, std::string_view answer);
  /** Sends one error frame; only the channel closing stops its wait. */
  Status fail(std::uint32_t id, std::string_view message);

  /** Requests still running (their tasks have not ended). */
  std::size_t runningRequests() const;
  /** Requests waiting for a running one to end. */
  std::size_t queuedRequests() const;

  // Events of the data channel (public for the fake channel of the tests).
  void onMessage(bool binary, std::string_view data);
  void onOpen();
  void onClose();
  void onBufferedAmountLow();

 private:
  Channel(std::shared_ptr<RequestSource> source, std::string name,
          std::shared_ptr<webrtc::DataChannel> dc, std::shared_ptr<PictureCache> pictures,
          std::shared_ptr<LibraryPageCache> pages, ConnectionAllowance allowance);

  /** A request that may run now, with its cancellation. */
  struct Started {
    Request request;
    std::uint64_t token;
    Context ctx;
    Canceller cancel;
  };

  void start(Request request);
  /** Runs `first` on a thread of its own, then the queued requests that it finds waiting. */
  void launch(Started first);
  void work(Started next);
  /** Ends a running request; the first queued one, now running, when one waits. */
  std::optional<Started> finished(std::uint32_t id, std::uint64_t token);
  /** Registers a running request. Called with mu_ held. */
  Started run(Request request, std::uint64_t token);
  /** Answers a request that won't run with an error frame, from any thread: it never waits.
   *  When more than kRefusalRoom above the high-water mark is queued in the data channel the
   *  frame waits for room, and goes out with the next low-buffer event or ended request. */
  void refuse(std::uint32_t id, std::string message);
  void sendRefusals();
  void releaseChannelSlot();

  // The requests (peers/requests.cpp).
  void handle(const Context& ctx, const Request& r);
  void hello(const Context& ctx, const Request& r);
  void library(const Context& ctx, const Request& r);
  void read(const Context& ctx, const Request& r);

  const std::shared_ptr<RequestSource> source_;
  const std::string name_;
  const std::shared_ptr<webrtc::DataChannel> dc_;
  /** Shared by every channel of the program (one of its own when none was given). */
  const std::shared_ptr<PictureCache> pictures_;
  /** Shared by every channel of the program (one of its own when none was given). */
  const std::shared_ptr<LibraryPageCache> pages_;

  std::mutex sendMu_;
  /** Set by the stack's low-buffer event, taken by a waiting sender. */
  WakeSignal low_;
  /** Ends once, when the data channel closes; wakes every waiting sender for good. */
  Context closed_;
  Canceller markClosed_;

  ConnectionAllowance allowance_;
  /** Whether this channel still counts among its connection's open channels. */
  std::atomic<bool> holdsSlot_{false};

  mutable std::mutex mu_;
  struct Running {
    std::uint64_t token;  // tells apart requests that share an id
    Canceller cancel;
  };
  struct Queued {
    Request request;
    std::uint64_t token;
  };
  /**
   * The running requests by id. A phone should keep ids unique among its running requests; when
   * it doesn't, every request keeps its own entry, a "cancel" of the id cancels all of them, and
   * each removes only its own entry when it ends, so no request ever becomes uncancellable.
   */
  std::multimap<std::uint32_t, Running> running_;  // guarded by mu_
  std::uint64_t nextToken_ = 1;                    // guarded by mu_
  /** Requests waiting to run, in the order they came; each holds its allowance. */
  std::deque<Queued> queued_;  // guarded by mu_
  bool closing_ = false;       // guarded by mu_

  /** Recursive: a send may call back into sendRefusals on the same thread. */
  std::recursive_mutex refusalMu_;
  std::deque<std::pair<std::uint32_t, std::string>> refusals_;  // guarded by refusalMu_
  bool sendingRefusals_ = false;                                // guarded by refusalMu_
};

}  // namespace lumaro
