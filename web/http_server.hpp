// The setup page's HTTP server: HTTP/1.1 on a loopback socket bound beforehand, one handler for
// every request, a 10-second limit for reading a request's header (no other time limit), a
// 65,536-byte limit on request bodies, and a graceful shutdown with a deadline.
//
// Each request's handler runs on a thread of its own, so a slow request (pairing waits for the
// relay for up to 30 s) never holds up others. The handler gets a context that is cancelled
// when the client goes away or the server shuts down past its deadline.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"

namespace lumaro {

inline constexpr std::size_t kRequestBodyLimit = 65536;

struct HttpRequest {
  std::string method;
  std::string target;                               // as sent: path plus query
  std::string path;                                 // decoded path, without the query
  std::string query;                                // raw query, without "?"
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  /** The body ran past kRequestBodyLimit; `body` holds only what fit. */
  bool bodyTooLarge = false;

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
             std::chrono::milliseconds readHeaderTimeout = std::chrono::seconds(10));
  ~HttpServer();

  /** Serves until shutdown() has finished. Returns an error only when serving failed. */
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
