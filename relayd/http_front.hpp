// The relay's HTTP side: HTTP/1.1 (or HTTPS with the certificate and key files given, reloaded
// on SIGHUP) on one event-loop thread, with keep-alive connections that polling servers reuse.
//
// Whatever clients send, it stays within bounds: a cap on open connections (at the cap, the
// connection idle longest makes room: first one waiting for its next request, then the oldest
// held poll), time limits on a request's header and body, 431 for an oversized header, 413 for
// an oversized body, and a few kilobytes of memory per connection between requests.
//
// Not thread-safe: it runs on the event loop's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/result.hpp"
#include "relayd/hub.hpp"
#include "relayd/metrics.hpp"

namespace lumaro::relayd {

struct FrontSettings {
  std::string host = "127.0.0.1";
  std::string port = "8787";
  /** Both set: HTTPS. */
  std::string certFile;
  std::string keyFile;
  std::size_t connections = 200'000;
  std::size_t headerBytes = 8 * 1024;
  std::size_t bodyBytes = 64 * 1024;
  std::chrono::milliseconds headerTimeout{10'000};
  std::chrono::milliseconds bodyTimeout{10'000};
  /** How long a kept-alive connection may wait for its next request. */
  std::chrono::milliseconds idleTimeout{60'000};
  /** Behind a reverse proxy on this machine: a client's address is the last one of its
   *  X-Forwarded-For header when the connection comes from a loopback address. */
  bool behindProxy = false;
};

/** Answers to plain GET requests outside the API (the web app); none answers 404. */
struct StaticAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
  std::string cacheControl;
};
using StaticFiles = std::function<std::optional<StaticAnswer>(std::string_view path)>;

class HttpFront {
 public:
  HttpFront(boost::asio::io_context& loop, Hub& hub, Metrics& metrics, FrontSettings settings,
            StaticFiles staticFiles = {});
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  /** Binds the listening socket and loads the certificate; starts accepting. */
  Status start();
  /** The address clients use: "http://HOST:PORT/lumaro/api" (https with TLS). */
  std::string baseUrl() const;
  /** Reads the certificate and key files again; connections made after it use them. */
  Status reloadCertificate();
  /** Stops accepting and closes every connection. */
  void stop();

  /** Whether the store answered its last probe; /lumaro/health reports it. */
  void setHealthy(bool healthy);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumaro::relayd
