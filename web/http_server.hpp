// The setup page's HTTP server: HTTP/1.1 on a loopback socket bound beforehand, one handler for
// every request, and a graceful shutdown with a deadline.
//
// Whatever a local program sends, the server stays within fixed bounds (HttpLimits): one I/O
// thread, a handler pool of a few threads with a short queue (503 beyond it), a cap on open
// connections (the one that has waited longest for a header or a body makes room for a new
// one), time limits on a request's header and body, 431 for an oversized header (or trailer),
// 400 for contradictory framing or an overlong chunk line. A handler runs on a pool thread, so
// a slow request (pairing waits for the relay for up to 30 s) never holds up the I/O; it gets a
// context that is cancelled when the client goes away or the server shuts down past its
// deadline.
//
// Only the user who runs the server may use it: each connection's far end is looked up when it
// is accepted (platform::loopbackPeerOwner), and every request on a connection of another user
// is answered 403 without reaching the handler. Where the system can't tell, the request says
// so (HttpRequest::peer) and the handler decides.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/platform/network.hpp"
#include "base/result.hpp"
#include "base/threads.hpp"
#include "web/handler_pool.hpp"

namespace lumaro {

inline constexpr std::size_t kRequestBodyLimit = 65536;

/** The bounds the server keeps whatever its clients do. */
struct HttpLimits {
  /** For a request's header, counted from the wait for it (also the longest a kept-alive
   *  connection may stay idle). */
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
  /** For a request's body, counted from the end of its header. */
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(10);
  /** A request's header in bytes, request line included; beyond it the answer is 431. */
  std::size_t headerBytes = 16 * 1024;
  std::size_t connections = 48;
  std::size_t handlerThreads = 8;
  /** Requests waiting for a handler thread; beyond them the answer is 503. */
  std::size_t queuedRequests = 32;
  /** How a handler thread is started (tests simulate a system that refuses threads). */
  HandlerPool::StartThread startThread = systemThread;
};

struct HttpRequest {
  std::string method;
  std::string target;                               // as sent: path plus query
  std::string path;                                 // decoded path, without the query
  std::string query;                                // raw query, without "?"
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  /** The body ran past kRequestBodyLimit; `body` holds only what fit. */
  bool bodyTooLarge = false;
  /** Who sent it: the user who runs the server, or someone the system can't name (requests of
   *  other users never reach a handler). */
  platform::PeerOwner peer = platform::PeerOwner::kUnknown;

  /** The first header of that (case-insensitive) name. */
  std::optional<std::string> header(std::string_view name) const;
  /** A decoded query parameter; empty when absent. */
  std::string queryParam(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void setHeader(std::string name, std::string value);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&, const Context&)>;
/** Says who holds the far end of an accepted connection (tests put in an answer of their own). */
using PeerCheck = std::function<platform::PeerOwner(const platform::LoopbackConnection&)>;

/** The answer to every request of another user of this computer. */
inline constexpr std::string_view kOtherUsersPage =
    "This page belongs to another user of this computer.";

/** An opaque listening socket, bound before the server exists (the single-instance check). */
class LoopbackListener {
 public:
  ~LoopbackListener();
  /** Binds 127.0.0.1:`port` (loopback only). Fails when the port is taken or not a port. */
  static Result<std::unique_ptr<LoopbackListener>> bind(const std::string& port);
  /** The port actually bound (useful with port "0"). */
  unsigned short port() const;

  struct Impl;  // internal
  std::unique_ptr<Impl> impl_;

 private:
  LoopbackListener();
};

class HttpServer {
 public:
  HttpServer(std::unique_ptr<LoopbackListener> listener, HttpHandler handler,
             HttpLimits limits = {}, PeerCheck peerCheck = platform::loopbackPeerOwner);
  ~HttpServer();

  /** Serves until shutdown() has finished. Returns an error only when serving failed (its
   *  thread could not be started). */
  Status serve();
  /** Stops accepting at once, closes idle connections and waits for requests in progress, but
   *  no longer than `deadline`; then makes serve() return. Safe to call from any thread. */
  void shutdown(std::chrono::milliseconds deadline);

  struct Impl;  // internal

 private:
  std::shared_ptr<Impl> impl_;
};

/** Decodes %XX escapes (and "+" as a space when `plusIsSpace`). */
std::string percentDecode(std::string_view text, bool plusIsSpace);

}  // namespace lumaro
