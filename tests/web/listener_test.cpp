// The setup page's port as the single-instance check: while one listener holds it, no second
// one can bind it, on every system (on Windows SO_REUSEADDR would let a second one in), and the
// port is free again at once when the first lets go.
#include <gtest/gtest.h>

#include <string>

#include "web/http_server.hpp"

namespace lumaro {
namespace {

TEST(LoopbackListener, ASecondListenerOnTheSamePortIsRefused) {
  auto first = LoopbackListener::bind("0");
  ASSERT_TRUE(first.ok()) << first.error().message;
  const std::string port = std::to_string(first.value()->port());
  ASSERT_NE(port, "0");

  auto second = LoopbackListener::bind(port);
  ASSERT_FALSE(second.ok()) << "a second listener took port " << port;
  EXPECT_EQ(second.error().message.rfind("listen tcp 127.0.0.1:" + port + ": ", 0), 0u)
      << second.error().message;

  // Released, the port binds again at once: a restart of the server.
  first.value().reset();
  auto again = LoopbackListener::bind(port);
  EXPECT_TRUE(again.ok()) << again.error().message;
}

TEST(LoopbackListener, RefusesPortsThatAreNotPorts) {
  for (const std::string port : {"", "65536", "12a", "-1", "123456"}) {
    auto listener = LoopbackListener::bind(port);
    ASSERT_FALSE(listener.ok()) << port;
    EXPECT_NE(listener.error().message.find("invalid port"), std::string::npos) << port;
  }
}

}  // namespace
}  // namespace lumaro
