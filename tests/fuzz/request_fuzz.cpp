// A paired phone's data-channel messages on arbitrary bytes: each input is one text message,
// parsed and, when it is a request, answered through a channel over a fake data channel and a
// small fake library. A crash, a sanitizer report, a hang or unbounded memory is a find.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "peers/channel.hpp"
#include "tests/peers/fakes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumaro;
  static const auto source = [] {
    auto s = std::make_shared<testing::FakeSource>();
    s->covers["t1"] = std::string(40'000, 'c');
    s->artists["Nina"] = "nina.jpg";
    s->songs["song"] = "/dev/null";
    return s;
  }();
  auto dc = std::make_shared<testing::FakeDataChannel>();
  auto channel = Channel::open(source, "Fuzz", dc);
  channel->onMessage(false, std::string_view(reinterpret_cast<const char*>(data), size));
  // Every request the message started ends before the next input.
  (void)testing::eventually([&] { return channel->runningRequests() == 0; });
  dc->releaseCallbacks();
  return 0;
}
