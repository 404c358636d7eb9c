// "read" of a 64 MiB song to a phone on loopback, on the same WebRTC stack as the server (the
// fastest peer available), side by side with the raw throughput of the same pair: the same
// bytes in 16384-byte messages under the same flow control, with no file reading and no
// framing. Then the memory of four phones streaming such a song at once, the threads the
// connections cost, and the time from an offer received to the channel open.
//
// Goals: a song read at 80 MB/s or more and within 90% of raw; peak resident memory of the four
// streams less than 48 MiB above idle; a connection set up in less than 200 ms at the median.
//
//   peers_read_bench [rounds]
//   peers_read_bench setup <count>   only set-ups, one after the other
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "peers/channel.hpp"
#include "peers/webrtc.hpp"

namespace lumaro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kSongSize = 64u << 20;

class BenchSource final : public RequestSource {
 public:
  explicit BenchSource(std::string path) : path_(std::move(path)) {}
  std::string serverName() override { return "bench"; }
  LibraryStats stats() override { return {}; }
  LibrarySnapshot snapshot() override { return {}; }
  Result<std::string> songPath(const std::string&) override { return path_; }
  Result<PictureLocation> findArtwork(const std::string&) override { return Error("no cover"); }
  Result<PictureLocation> findArtistImage(const std::string&) override {
    return Error("no artist");
  }
  Result<std::string> readPicture(const PictureLocation&) override { return Error("no picture"); }

 private:
  std::string path_;
};

/** Counts what arrives and wakes whoever waits for a total. */
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t bytes = 0;
  bool ended = false;
  bool opened = false;

  void add(std::size_t n, bool last) {
    {
      std::lock_guard lock(mu);
      bytes += n;
      ended = ended || last;
    }
    cv.notify_all();
  }
  void reset() {
    std::lock_guard lock(mu);
    bytes = 0;
    ended = false;
  }
  template <typename Pred>
  bool wait(Pred pred, std::chrono::seconds limit = 300s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(); });
  }
};

/** The raw sender: the same flow control as a channel, without frames or a file. */
void sendRaw(const std::shared_ptr<webrtc::DataChannel>& dc, WakeSignal& low, std::size_t total) {
  const std::string chunk(16384, 'r');
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    while (dc->bufferedAmount() > kBufferedHighWater) {
      Waiter waiter;
      waiter.watch(low);
      waiter.waitFor(kBufferedRecheck);
    }
    if (!dc->sendBinary(chunk)) return;
  }
}

/** One phone and the server's end of its connection. */
struct Pair {
  std::shared_ptr<webrtc::PeerConnection> server, phone;
  std::shared_ptr<webrtc::DataChannel> lm, raw;
  std::shared_ptr<webrtc::DataChannel> serverRaw;
  WakeSignal rawLow;
  Counter song, rawBytes;
  double setupSeconds = 0;

  bool connect(const std::shared_ptr<RequestSource>& source) {
    auto factory = webrtc::Factory::shared();
    if (!factory) return false;
    const webrtc::ConnectionConfig loopback{.iceServers = {}, .bindAddress = "127.0.0.1"};
    server = factory.value()->createPeerConnection(loopback).value();
    phone = factory.value()->createPeerConnection(loopback).value();
    server->setCallbacks(
        {.dataChannel =
             [this, source](std::shared_ptr<webrtc::DataChannel> dc) {
               if (dc->label() == "lm") {
                 Channel::open(source, "bench", std::move(dc));
                 return;
               }
               serverRaw = dc;
               dc->setBufferedAmountLowThreshold(kBufferedLowThreshold);
               dc->setCallbacks({
                   .bufferedAmountLow = [this] { rawLow.poke(); },
                   .open = {},
                   .close = {},
                   .message =
                       [this](bool, std::string_view) {
                         std::thread([this] { sendRaw(serverRaw, rawLow, kSongSize); }).detach();
                       },
               });
             },
         .stateChange = {}});
    lm = phone->createDataChannel("lm").value();
    raw = phone->createDataChannel("raw").value();
    lm->setCallbacks({.bufferedAmountLow = {},
                      .open = [this] { markOpen(song); },
                      .close = {},
                      .message =
                          [this](bool binary, std::string_view data) {
                            if (!binary || data.size() < 5) return;
                            song.add(data.size() - 5, data[4] != 0);
                          }});
    raw->setCallbacks(
        {.bufferedAmountLow = {},
         .open = [this] { markOpen(rawBytes); },
         .close = {},
         .message = [this](bool, std::string_view data) { rawBytes.add(data.size(), false); }});
    Context gathered = phone->gatheringComplete();
    if (!phone->setLocalDescription()) return false;
    gathered.sleepFor(5s);
    const std::string offer = phone->localDescription().value();

    // The server's part, from the offer received to the channel open.
    const auto start = Clock::now();
    if (!server->setRemoteDescription({"offer", offer})) return false;
    Context serverGathered = server->gatheringComplete();
    if (!server->setLocalDescription()) return false;
    serverGathered.sleepFor(5s);
    if (!phone->setRemoteDescription({"answer", server->localDescription().value()})) return false;
    const bool opened = song.wait([&] { return song.opened; }, 40s);
    setupSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!opened) return false;
    return rawBytes.wait([&] { return rawBytes.opened; }, 40s);
  }
  static void markOpen(Counter& c) {
    {
      std::lock_guard lock(c.mu);
      c.opened = true;
    }
    c.cv.notify_all();
  }

  /** Seconds for a whole-song "read". */
  double readSong(std::uint32_t id) {
    song.reset();
    const auto start = Clock::now();
    (void)lm->sendText(R"({"op":"read","track":"song","id":)" + std::to_string(id) + "}");
    song.wait([&] { return song.ended; });
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  /** Seconds for the same number of bytes sent raw. */
  double sendRawSong() {
    rawBytes.reset();
    const auto start = Clock::now();
    (void)raw->sendText("go");
    rawBytes.wait([&] { return rawBytes.bytes >= kSongSize; });
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

std::int64_t statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace
}  // namespace lumaro

int main(int argc, char** argv) {
  using namespace lumaro;
  if (argc > 2 && std::string_view(argv[1]) == "setup") {
    // Set-ups only, many of them: finds the rare connection that doesn't open.
    auto source = std::make_shared<BenchSource>("/nonexistent");
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<double> setups;
    for (int i = 0; i < std::atoi(argv[2]); ++i) {
      auto pair = std::make_unique<Pair>();
      if (!pair->connect(source)) {
        std::fprintf(stderr, "set-up %d didn't open\n", i + 1);
        return 1;
      }
      setups.push_back(pair->setupSeconds * 1000);
      pair->phone->close();
      pair->server->close();
      pairs.push_back(std::move(pair));
    }
    std::printf("set-up: median %.1f ms, max %.1f ms of %zu\n", median(setups),
                *std::max_element(setups.begin(), setups.end()), setups.size());
    std::fflush(stdout);
    _exit(0);
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path song = fs::temp_directory_path() / ("lumaro-bench-" + std::to_string(getpid()));
  {
    std::ofstream out(song, std::ios::binary);
    std::mt19937_64 random(42);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < kSongSize / block.size(); ++i) {
      for (std::size_t j = 0; j < block.size(); j += 8) {
        const std::uint64_t r = random();
        std::memcpy(&block[j], &r, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  auto source = std::make_shared<BenchSource>(song.string());
  const double mb = static_cast<double>(kSongSize) / 1e6;

  Pair pair;
  if (!pair.connect(source)) {
    std::fprintf(stderr, "the pair didn't connect\n");
    return 1;
  }
  std::vector<double> readRates, rawRates;
  std::printf("64 MiB to a peer on the same stack, loopback (MB/s = 10^6 bytes/s)\n");
  std::printf("%-6s %12s %12s %8s\n", "round", "read MB/s", "raw MB/s", "ratio");
  for (int r = 0; r < rounds; ++r) {
    const double raw = mb / pair.sendRawSong();
    const double read = mb / pair.readSong(static_cast<std::uint32_t>(r + 1));
    rawRates.push_back(raw);
    readRates.push_back(read);
    std::printf("%-6d %12.1f %12.1f %7.0f%%\n", r + 1, read, raw, 100 * read / raw);
  }
  std::printf("%-6s %12.1f %12.1f %7.0f%%\n", "median", median(readRates), median(rawRates),
              100 * median(readRates) / median(rawRates));

  // Four phones at once; the peak is measured from the moment all are connected and idle.
  const std::int64_t threadsBefore = statusKiB("Threads:");
  std::vector<std::unique_ptr<Pair>> phones;
  for (int i = 0; i < 4; ++i) {
    phones.push_back(std::make_unique<Pair>());
    if (!phones.back()->connect(source)) return 1;
  }
  std::printf("threads: %lld with one pair connected, %lld with five (10 connections)\n",
              static_cast<long long>(threadsBefore), static_cast<long long>(statusKiB("Threads:")));
  std::this_thread::sleep_for(500ms);
  const std::int64_t idle = statusKiB("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak (VmHWM) from now
  const auto start = Clock::now();
  std::vector<std::thread> streams;
  for (int i = 0; i < 4; ++i) {
    streams.emplace_back([&, i] { phones[static_cast<std::size_t>(i)]->readSong(100); });
  }
  for (auto& t : streams)
    t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::int64_t peak = statusKiB("VmHWM:");
  std::printf(
      "4 phones x 64 MiB at once: %.1f MB/s together; resident memory idle %.1f MiB, "
      "peak %.1f MiB, %.1f MiB above idle (both ends of all connections in this process)\n",
      4 * mb / seconds, idle / 1024.0, peak / 1024.0, (peak - idle) / 1024.0);

  // Set-up time of fresh connections, one after the other.
  std::vector<double> setups;
  for (int i = 0; i < 10; ++i) {
    auto extra = std::make_unique<Pair>();
    if (!extra->connect(source)) return 1;
    setups.push_back(extra->setupSeconds * 1000);
    extra->phone->close();
    extra->server->close();
    phones.push_back(std::move(extra));  // released with the process
  }
  std::printf("set-up, offer received to channel open: median %.1f ms (min %.1f, max %.1f)\n",
              median(setups), *std::min_element(setups.begin(), setups.end()),
              *std::max_element(setups.begin(), setups.end()));
  fs::remove(song);
  std::fflush(stdout);
  _exit(0);  // the stack's threads end with the process
}
