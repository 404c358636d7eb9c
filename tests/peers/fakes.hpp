// A data channel and a request source that the tests control.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "peers/channel.hpp"
#include "peers/webrtc.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace lumaro::testing {

using namespace std::chrono_literals;

struct Frame {
  std::uint32_t id;
  int kind;
  std::string payload;
  bool operator==(const Frame&) const = default;
};

inline Frame decodeFrame(const std::string& bytes) {
  const auto b = [&](int i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  return {b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3), static_cast<int>(b(4)), bytes.substr(5)};
}

class FakeDataChannel final : public webrtc::DataChannel {
 public:
  std::string label() const override { return "lm"; }
  void setBufferedAmountLowThreshold(std::uint64_t bytes) override { threshold = bytes; }
  void setCallbacks(Callbacks cbs) override {
    std::lock_guard lock(mu);
    callbacks = std::move(cbs);
  }
  std::uint64_t bufferedAmount() const override {
    ++bufferedChecks;
    return buffered.load();
  }
  Status sendBinary(std::string_view bytes) override {
    {
      std::lock_guard lock(mu);
      if (closed) return Error("the data channel is not open");
      sent.push_back(std::string(bytes));
    }
    if (afterSend) afterSend(sent.size());
    return Status();
  }
  Status sendText(std::string_view) override { return Error("not used"); }
  void close() override { closedByServer = true; }

  // --- what the stack would do ---
  // Like the stack, a closed channel drops its callbacks (they hold the channel object), so
  // nothing reaches the channel after its close callback.
  void deliver(std::string_view text, bool binary = false) {
    if (auto c = cbs(); c.message) c.message(binary, text);
  }
  void open() {
    if (auto c = cbs(); c.open) c.open();
  }
  void closeFromPeer() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    if (auto c = cbs(); c.close) c.close();
    releaseCallbacks();
  }
  void low() {
    if (auto c = cbs(); c.bufferedAmountLow) c.bufferedAmountLow();
  }
  void releaseCallbacks() {
    Callbacks dropped;
    std::lock_guard lock(mu);
    std::swap(dropped, callbacks);
  }

  std::vector<Frame> frames() {
    std::lock_guard lock(mu);
    std::vector<Frame> out;
    for (const auto& s : sent)
      out.push_back(decodeFrame(s));
    return out;
  }
  std::vector<Frame> framesFor(std::uint32_t id) {
    std::vector<Frame> out;
    for (auto& f : frames())
      if (f.id == id) out.push_back(f);
    return out;
  }
  /** Whether the answer of `id` has ended (a kind 1 or kind 3 frame). */
  bool answered(std::uint32_t id) {
    for (auto& f : framesFor(id))
      if (f.kind == 1 || f.kind == 3) return true;
    return false;
  }

  std::atomic<bool> closedByServer{false};
  std::atomic<std::uint64_t> buffered{0};
  mutable std::atomic<std::uint64_t> bufferedChecks{0};
  std::uint64_t threshold = 0;
  /** Called after each frame with the number of frames sent so far. */
  std::function<void(std::size_t)> afterSend;

 private:
  Callbacks cbs() {
    std::lock_guard lock(mu);
    return callbacks;
  }
  std::mutex mu;
  Callbacks callbacks;
  std::vector<std::string> sent;
  bool closed = false;
};

/** A peer connection whose negotiation succeeds at once and whose state and candidate pair
 *  the test sets, as the stack's ICE agent would. */
class FakePeerConnection final : public webrtc::PeerConnection {
 public:
  void setCallbacks(Callbacks cbs) override {
    std::lock_guard lock(mu);
    callbacks = std::move(cbs);
  }
  Status setRemoteDescription(const webrtc::SessionDescription&) override { return Status(); }
  Status setLocalDescription() override { return Status(); }
  Context gatheringComplete() const override { return ended(); }
  Context candidatesReady() const override { return ended(); }
  std::optional<bool> throughRelay() const override {
    std::lock_guard lock(mu);
    return relayed;
  }
  Result<std::string> localDescription() const override { return std::string("v=0\r\n"); }
  Result<std::shared_ptr<webrtc::DataChannel>> createDataChannel(const std::string&) override {
    return Error("not used");
  }
  void close() override { closed = true; }

  // --- what the stack would do ---
  /** The pair ICE uses from now on: whether it has a relayed candidate; none for no pair. */
  void selectPair(std::optional<bool> throughTurn) {
    std::lock_guard lock(mu);
    relayed = throughTurn;
  }
  void changeState(webrtc::PeerState state) {
    Callbacks c;
    {
      std::lock_guard lock(mu);
      c = callbacks;
    }
    if (c.stateChange) c.stateChange(state);
  }

  std::atomic<bool> closed{false};

 private:
  static Context ended() {
    auto [context, cancel] = Context().withCancel();
    cancel();
    return context;
  }
  mutable std::mutex mu;
  Callbacks callbacks;          // guarded by mu
  std::optional<bool> relayed;  // guarded by mu
};

/** Makes FakePeerConnections and keeps them for the test. */
class FakeStack final : public webrtc::Factory {
 public:
  Result<std::shared_ptr<webrtc::PeerConnection>> createPeerConnection(
      const webrtc::ConnectionConfig&) override {
    auto pc = std::make_shared<FakePeerConnection>();
    std::lock_guard lock(mu);
    made.push_back(pc);
    return std::shared_ptr<webrtc::PeerConnection>(pc);
  }
  /** The connection made last; null before the first. */
  std::shared_ptr<FakePeerConnection> last() {
    std::lock_guard lock(mu);
    return made.empty() ? nullptr : made.back();
  }

 private:
  std::mutex mu;
  std::vector<std::shared_ptr<FakePeerConnection>> made;  // guarded by mu
};

class FakeSource final : public RequestSource {
 public:
  std::string serverName() override { return name; }
  LibraryStats stats() override { return libraryStats; }
  LibrarySnapshot snapshot() override { return librarySnapshot; }
  Result<std::string> songPath(const std::string& id) override {
    if (auto it = songs.find(id); it != songs.end()) return it->second;
    return Error("song not found (the library may have changed)");
  }
  Result<PictureLocation> findArtwork(const std::string& id) override {
    if (auto it = covers.find(id); it != covers.end()) return located("cover of " + id);
    if (auto it = coverFiles.find(id); it != coverFiles.end()) return located(it->second);
    return Error("no cover");
  }
  Result<PictureLocation> findArtistImage(const std::string& name) override {
    if (artists.count(name) != 0) return located("artist " + name);
    return Error("no artist picture");
  }
  Result<std::string> readPicture(const PictureLocation& picture) override {
    {
      std::lock_guard lock(readsMu);
      reads.push_back(picture.path);
    }
    if (gate) gate();
    const std::string* bytes = pictureBytes(picture.path);
    if (bytes == nullptr) return Error("no cover");
    return *bytes;
  }

  /** The pictures read, in the order their reads began. */
  std::vector<std::string> picturesRead() {
    std::lock_guard lock(readsMu);
    return reads;
  }

  std::string name = "Study PC";
  LibraryStats libraryStats;
  LibrarySnapshot librarySnapshot;
  std::map<std::string, std::string> songs;  // id -> path
  /** Covers of one song each: read as the file "cover of <id>". */
  std::map<std::string, std::string> covers;
  /** Songs whose cover is a picture file that others may share: id -> file in `files`. */
  std::map<std::string, std::string> coverFiles;
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> artists;
  /** Runs inside readPicture(): lets a test hold a request at a known point. */
  std::function<void()> gate;

 private:
  Result<PictureLocation> located(const std::string& file) {
    const std::string* bytes = pictureBytes(file);
    if (bytes == nullptr) return Error("no cover");
    return PictureLocation{file, false, {}, static_cast<std::int64_t>(bytes->size())};
  }
  const std::string* pictureBytes(const std::string& file) {
    if (file.rfind("cover of ", 0) == 0) {
      auto it = covers.find(file.substr(9));
      return it == covers.end() ? nullptr : &it->second;
    }
    if (file.rfind("artist ", 0) == 0) {
      auto it = artists.find(file.substr(7));
      return it == artists.end() ? nullptr : &it->second;
    }
    auto it = files.find(file);
    return it == files.end() ? nullptr : &it->second;
  }

  std::mutex readsMu;
  std::vector<std::string> reads;  // guarded by readsMu
};

/** A channel over fakes, the way Peers makes one. */
struct ChannelFixture {
  std::shared_ptr<FakeDataChannel> dc = std::make_shared<FakeDataChannel>();
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::shared_ptr<Channel> channel = Channel::open(source, "Pixel", dc);

  ~ChannelFixture() {
    idle();
    dc->releaseCallbacks();
  }

  /** Waits until no request runs or waits any more. */
  bool idle() {
    return eventually(
        [&] { return channel->runningRequests() == 0 && channel->queuedRequests() == 0; });
  }
};

}  // namespace lumaro::testing
