// One open "lm" data channel to one phone app: the phone's JSON requests come in as text
// messages, each answer goes out as binary frames (peers/frame.hpp). Up to 16 requests run at
// the same time, each in its own background task with its own cancellation; sending waits whenever
// more than 2 MiB are queued in the data channel, so a song never floods memory.
//
// Lifetime: the channel object is held by the callbacks registered on the data channel and by
// the tasks of its running requests, and lives as long as those.
//
// Locks: `sendMu_` serialises whole frames, from the start of a frame's flow-control wait until
// the stack has it; `mu_` guards `running_` only. Neither is held while the other is taken.
#pragma once

#include <cstdint>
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

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  /** Takes over a data channel labelled "lm"; `name` (the paired app's name, quoted in the log)
   *  prefixes the channel's log lines. */
  static std::shared_ptr<Channel> open(std::shared_ptr<RequestSource> source, std::string name,
                                       std::shared_ptr<webrtc::DataChannel> dc,
                                       std::shared_ptr<PictureCache> pictures = nullptr,
                                       std::shared_ptr<LibraryPageCache> pages = nullptr);

  /** Requests of one channel that may run at once; a request beyond them gets an error frame
   *  at once, so a phone can't make the server start threads or open files without limit. */
  static constexpr std::size_t kMaxRunningRequests = 16;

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

  // Events of the data channel (public for the fake channel of the tests).
  void onMessage(bool binary, std::string_view data);
  void onOpen();
  void onClose();
  void onBufferedAmountLow();

 private:
  Channel(std::shared_ptr<RequestSource> source, std::string name,
          std::shared_ptr<webrtc::DataChannel> dc, std::shared_ptr<PictureCache> pictures,
          std::shared_ptr<LibraryPageCache> pages);

  void start(Request request);
  /** Answers a request that won't run with an error frame, from the stack's own thread: it
   *  never waits, and drops the frame when more than kRefusalRoom above the high-water mark is
   *  queued (the phone isn't reading its answers anyway). */
  void refuse(std::uint32_t id, std::string_view message);
  void finished(std::uint32_t id, std::uint64_t token);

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

  mutable std::mutex mu_;
  struct Running {
    std::uint64_t token;  // tells apart requests that share an id
    Canceller cancel;
  };
  /**
   * The running requests by id. A phone should keep ids unique among its running requests; when
   * it doesn't, every request keeps its own entry, a "cancel" of the id cancels all of them, and
   * each removes only its own entry when it ends, so no request ever becomes uncancellable.
   */
  std::multimap<std::uint32_t, Running> running_;  // guarded by mu_
  std::uint64_t nextToken_ = 1;                    // guarded by mu_
};

}  // namespace lumaro
