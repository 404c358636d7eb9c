#include "web/http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"

namespace lumaro {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  const auto it = headers.find(toLowerText(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::string HttpRequest::queryParam(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (percentDecode(pair.substr(0, eq), true) == name) {
      return eq == std::string_view::npos ? std::string()
                                          : percentDecode(pair.substr(eq + 1), true);
    }
  }
  return {};
}

void HttpResponse::setHeader(std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (toLowerText(n) == toLowerText(name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string percentDecode(std::string_view text, bool plusIsSpace) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// --- listener ---

struct LoopbackListener::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

LoopbackListener::LoopbackListener() : impl_(std::make_unique<Impl>()) {}
LoopbackListener::~LoopbackListener() = default;

Result<std::unique_ptr<LoopbackListener>> LoopbackListener::bind(const std::string& port) {
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    return Error("listen tcp: address 127.0.0.1:" + port + ": invalid port");
  }
  std::unique_ptr<LoopbackListener> listener(new LoopbackListener);
  auto& acceptor = listener->impl_->acceptor;
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"),
                               static_cast<unsigned short>(std::stoul(port)));
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // SO_REUSEADDR lets a restart bind while old connections linger in TIME_WAIT; on Linux it
  // never lets two listeners share a port, so the single-instance rule still holds.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen tcp 127.0.0.1:" + port + ": " + ec.message());
  return listener;
}

unsigned short LoopbackListener::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

// --- server ---

namespace {
class Session;

std::thread startDefault(std::function<void()> body) {
  return std::thread(std::move(body));
}

/** The answer to a request that never reaches the handler. */
HttpResponse plainAnswer(int status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.setHeader("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text) + "\n";
  return r;
}
}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  std::unique_ptr<LoopbackListener> listener;
  HttpHandler handler;
  HttpLimits limits;

  /** Cancelled when the shutdown deadline passes: ends the contexts of running requests. */
  Context hardStop;
  Canceller cancelHardStop;

  std::mutex mu;
  std::condition_variable changed;
  bool shuttingDown = false;                                 // guarded by mu
  bool finished = false;                                     // guarded by mu
  std::uint64_t nextSession = 1;                             // guarded by mu
  std::map<std::uint64_t, std::weak_ptr<Session>> sessions;  // guarded by mu

  // The handler pool: threads started as requests need them, up to limits.handlerThreads.
  std::mutex poolMu;
  std::condition_variable poolChanged;
  std::deque<std::function<void()>> queue;  // guarded by poolMu
  int idleWorkers = 0;                      // guarded by poolMu
  bool poolStopping = false;                // guarded by poolMu
  std::vector<std::thread> workers;         // guarded by poolMu

  net::io_context& ioc() { return listener->impl_->ioc; }
  void accept();
  void admit(tcp::socket socket);
  void sessionEnded(std::uint64_t id) {
    std::lock_guard lock(mu);
    sessions.erase(id);
    changed.notify_all();
  }

  /** Queues `job` for a handler thread; false when the queue is full or no thread can run it. */
  bool submit(std::function<void()> job);
  void work();
  void stopPool();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<HttpServer::Impl> server, std::uint64_t id)
      : server_(std::move(server)), stream_(std::move(socket)), id_(id) {}
  ~Session() { server_->sessionEnded(id_); }

  /** `refuse`: the server is full; answer 503 and close. */
  void start(bool refuse) {
    net::dispatch(stream_.get_executor(), [self = shared_from_this(), refuse] {
      if (refuse) return self->answerAndClose(plainAnswer(503, "Too many connections"));
      self->readHeader();
    });
  }

  /** Called at shutdown: idle connections close now, busy ones after their answer. */
  void closeWhenIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      if (!self->busy_) self->close();
    });
  }

  /** Since when the connection has waited for a request header (0: it is serving one). */
  std::int64_t idleSince() const { return idleSince_.load(); }

  /** Closes the connection if it still waits for a request header. */
  void evictIfIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idleSince_.load() != 0) self->close();
    });
  }

 private:
  void readHeader() {
    if (closing_) return close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_->limits.headerBytes));
    parser_->body_limit(kRequestBodyLimit);
    idleSince_ = std::chrono::steady_clock::now().time_since_epoch().count();
    stream_.expires_after(server_->limits.headerTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    idleSince_ = 0;
    if (ec == http::error::header_limit) {
      return answerAndClose(plainAnswer(431, "Request header fields too large"));
    }
    // A Content-Length above the limit is refused as soon as the header is read.
    if (ec == http::error::body_limit) {
      busy_ = true;
      stream_.expires_never();
      return onBody(ec);
    }
    if (ec) {
      // Malformed requests get an answer; a client that went away or fell silent does not.
      if (ec.category() == make_error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return answerAndClose(plainAnswer(400, "Bad request"));
      }
      return close();
    }
    const auto& message = parser_->get();
    if (const Status framing = checkFraming(message); !framing) {
      return answerAndClose(plainAnswer(400, framing.message()));
    }
    busy_ = true;
    if (parser_->is_done()) {
      stream_.expires_never();
      return onBody({});
    }
    stream_.expires_after(server_->limits.bodyTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec2, std::size_t) { self->onBody(ec2); });
  }

  /** What the parser lets pass but a server must refuse: a length together with a transfer
   *  coding (the two may frame the body differently for a proxy on the way), a coding other
   *  than chunked last, and several Host fields (which one names the server?). */
  static Status checkFraming(const http::request<http::string_body>& message) {
    const auto encoding = message.find(http::field::transfer_encoding);
    if (encoding != message.end()) {
      if (message.find(http::field::content_length) != message.end()) {
        return Status::failure("Content-Length with Transfer-Encoding");
      }
      std::string value = toLowerText(std::string(encoding->value()));
      const std::size_t comma = value.rfind(',');
      if (comma != std::string::npos) value = value.substr(comma + 1);
      if (trimSpace(value) != "chunked") return Status::failure("Unsupported transfer coding");
    }
    if (message.count(http::field::host) > 1) return Status::failure("More than one Host field");
    return {};
  }

  void onBody(beast::error_code ec) {
    bool tooLarge = false;
    if (ec == http::error::body_limit) {
      tooLarge = true;
    } else if (ec) {
      return close();
    }
    stream_.expires_never();
    std::shared_ptr<HttpRequest> request;
    try {
      request = buildRequest(tooLarge);
    } catch (const std::exception&) {
      return answerAndClose(plainAnswer(400, "Bad request"));
    }
    auto [ctx, cancel] = server_->hardStop.withCancel();
    cancelRequest_ = cancel;
    if (!tooLarge) watchForHangUp();
    const bool queued = server_->submit([self = shared_from_this(), request, ctx = ctx] {
      HttpResponse response;
      try {
        response = self->server_->handler(*request, ctx);
      } catch (const std::exception& e) {
        logf("Setup page request {} failed: {}", request->path, e.what());
        response = plainAnswer(500, "Internal error");
      } catch (...) {
        response = plainAnswer(500, "Internal error");
      }
      net::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
        self->write(std::move(response));
      });
    });
    if (!queued) {
      keepAlive_ = false;
      write(plainAnswer(503, "The server is busy; try again"));
    }
  }

  std::shared_ptr<HttpRequest> buildRequest(bool tooLarge) {
    auto& message = parser_->get();
    auto request = std::make_shared<HttpRequest>();
    request->method = std::string(message.method_string());
    request->target = std::string(message.target());
    const std::size_t q = request->target.find('?');
    request->path = percentDecode(std::string_view(request->target).substr(0, q), false);
    if (q != std::string::npos) request->query = request->target.substr(q + 1);
    for (const auto& field : message) {
      request->headers.emplace(toLowerText(std::string(field.name_string())),
                               std::string(field.value()));
    }
    request->body = std::move(message.body());
    request->bodyTooLarge = tooLarge;
    // After a body that was cut short the rest of it is still on the wire: answer, then close.
    keepAlive_ = !tooLarge && message.keep_alive();
    version_ = message.version();
    head_ = message.method() == http::verb::head;
    return request;
  }

  // A client that closes its connection while its request runs cancels the request's context.
  void watchForHangUp() {
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](beast::error_code ec) {
                                  if (!self->busy_) return;
                                  if (ec) {
                                    if (ec != net::error::operation_aborted) self->cancelRequest_();
                                    return;
                                  }
                                  char probe;
                                  boost::system::error_code peekEc;
                                  const std::size_t n = self->stream_.socket().receive(
                                      net::buffer(&probe, 1), tcp::socket::message_peek, peekEc);
                                  if (peekEc == net::error::would_block)
                                    return self->watchForHangUp();
                                  if (n == 0 || peekEc) self->cancelRequest_();
                                  // Otherwise the client sent its next request already; it is read
                                  // after this answer.
                                });
  }

  /** Answers a request that is not served (or not even read whole), and closes. */
  void answerAndClose(HttpResponse response) {
    busy_ = true;
    keepAlive_ = false;
    write(std::move(response));
  }

  void write(HttpResponse response) {
    busy_ = false;
    cancelRequest_();
    auto message = std::make_shared<http::response<http::string_body>>();
    message->version(version_);
    message->result(static_cast<unsigned>(response.status));
    for (auto& [name, value] : response.headers)
      message->insert(name, value);
    const bool keepAlive = keepAlive_ && !closing_;
    message->keep_alive(keepAlive);
    if (head_) {
      // The answer to HEAD carries the length a GET would get, and no body.
      message->content_length(response.body.size());
    } else {
      message->body() = std::move(response.body);
      message->prepare_payload();
    }
    stream_.expires_after(server_->limits.bodyTimeout);
    http::async_write(
        stream_, *message,
        [self = shared_from_this(), message, keepAlive](beast::error_code ec, std::size_t) {
          if (ec) return self->close();
          if (!keepAlive) return self->lingeringClose();
          self->head_ = false;
          self->readHeader();
        });
  }

  // Closing a socket with unread input makes the kernel reset the connection, and the client may
  // then lose the answer it was sent (a too-large body is still arriving). So stop sending, read
  // and drop what still comes for a short while, and close after that.
  void lingeringClose() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(2));
    drain();
  }

  void drain() {
    drainBuffer_.resize(16384);
    stream_.async_read_some(net::buffer(drainBuffer_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  void close() {
    idleSince_ = 0;
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  // The server owns the io_context that the stream's socket and timer belong to, so it is
  // declared first: a session that ends last (on a handler thread) still destroys its stream
  // before it lets go of the server.
  std::shared_ptr<HttpServer::Impl> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string drainBuffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  const std::uint64_t id_;
  std::atomic<std::int64_t> idleSince_{0};
  // The members below are used only on the session's strand.
  bool busy_ = false;
  bool closing_ = false;
  bool keepAlive_ = true;
  bool head_ = false;
  unsigned version_ = 11;
  Canceller cancelRequest_;
};

}  // namespace

bool HttpServer::Impl::submit(std::function<void()> job) {
  std::lock_guard lock(poolMu);
  if (poolStopping) return false;
  if (static_cast<int>(queue.size()) >= limits.queuedRequests + idleWorkers) return false;
  queue.push_back(std::move(job));
  if (idleWorkers < static_cast<int>(queue.size()) &&
      static_cast<int>(workers.size()) < limits.handlerThreads) {
    try {
      workers.push_back(limits.startThread([self = shared_from_this()] { self->work(); }));
    } catch (const std::exception& e) {
      // Out of threads: the job waits for a running worker, or is refused when there is none.
      if (workers.empty()) {
        queue.pop_back();
        logf("Setup page: can't start a thread for a request: {}", e.what());
        return false;
      }
    }
  }
  poolChanged.notify_one();
  return true;
}

void HttpServer::Impl::work() {
  std::unique_lock lock(poolMu);
  for (;;) {
    ++idleWorkers;
    poolChanged.wait(lock, [&] { return poolStopping || !queue.empty(); });
    --idleWorkers;
    if (queue.empty()) return;  // stopping, and nothing left to do
    std::function<void()> job = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // lets go of the session before the lock is taken again
    lock.lock();
  }
}

void HttpServer::Impl::stopPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(poolMu);
    poolStopping = true;
    threads = std::move(workers);
  }
  poolChanged.notify_all();
  for (std::thread& t : threads)
    t.join();
}

void HttpServer::Impl::admit(tcp::socket socket) {
  std::shared_ptr<Session> session;
  bool refuse = false;
  {
    std::lock_guard lock(mu);
    if (shuttingDown) return;
    if (static_cast<int>(sessions.size()) >= limits.connections) {
      // Full: the connection that has waited longest for a request header makes room; with
      // every connection busy, the new one is refused.
      std::shared_ptr<Session> oldest;
      for (auto& [id, weak] : sessions) {
        auto s = weak.lock();
        if (!s || s->idleSince() == 0) continue;
        if (!oldest || s->idleSince() < oldest->idleSince()) oldest = std::move(s);
      }
      if (oldest) {
        oldest->evictIfIdle();
      } else {
        refuse = true;
      }
    }
    const auto id = nextSession++;
    session = std::make_shared<Session>(std::move(socket), shared_from_this(), id);
    sessions.emplace(id, session);
  }
  session->start(refuse);
}

void HttpServer::Impl::accept() {
  auto& acceptor = listener->impl_->acceptor;
  acceptor.async_accept(net::make_strand(ioc()),
                        [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                          if (ec) {
                            if (ec == net::error::operation_aborted) return;
                            // Running out of descriptors and the like: try again shortly instead of
                            // spinning.
                            std::this_thread::sleep_for(std::chrono::milliseconds(50));
                          } else {
                            self->admit(std::move(socket));
                          }
                          self->accept();
                        });
}

HttpServer::HttpServer(std::unique_ptr<LoopbackListener> listener, HttpHandler handler,
                       std::chrono::milliseconds readHeaderTimeout)
    : HttpServer(std::move(listener), std::move(handler), [readHeaderTimeout] {
        HttpLimits limits;
        limits.headerTimeout = readHeaderTimeout;
        return limits;
      }()) {}

HttpServer::HttpServer(std::unique_ptr<LoopbackListener> listener, HttpHandler handler,
                       HttpLimits limits)
    : impl_(std::make_shared<Impl>()) {
  impl_->listener = std::move(listener);
  impl_->handler = std::move(handler);
  if (!limits.startThread) limits.startThread = startDefault;
  limits.ioThreads = std::max(1, limits.ioThreads);
  limits.handlerThreads = std::max(1, limits.handlerThreads);
  limits.connections = std::max(1, limits.connections);
  impl_->limits = std::move(limits);
  auto [ctx, cancel] = Context().withCancel();
  impl_->hardStop = ctx;
  impl_->cancelHardStop = cancel;
}

HttpServer::~HttpServer() {
  shutdown(std::chrono::milliseconds(0));
}

Status HttpServer::serve() {
  auto work = net::make_work_guard(impl_->ioc());
  impl_->accept();
  // An exception that escapes a completion handler would end the thread's run(); the
  // connection it belonged to is dropped with it and the thread runs on.
  const auto run = [impl = impl_] {
    for (;;) {
      try {
        impl->ioc().run();
        return;
      } catch (const std::exception& e) {
        logf("Setup page: a connection failed: {}", e.what());
      } catch (...) {
        logf("Setup page: a connection failed");
      }
    }
  };
  std::vector<std::thread> threads;
  std::string startError;
  for (int i = 0; i < impl_->limits.ioThreads; ++i) {
    try {
      threads.emplace_back(run);
    } catch (const std::system_error& e) {
      startError = e.what();
      break;
    }
  }
  Status result;
  if (threads.empty()) {
    result = Status::failure("can't start the setup page's server: " + startError);
    shutdown(std::chrono::milliseconds(0));
  }
  {
    std::unique_lock lock(impl_->mu);
    impl_->changed.wait(lock, [&] { return impl_->finished; });
  }
  work.reset();
  impl_->ioc().stop();
  for (std::thread& t : threads)
    t.join();
  impl_->stopPool();
  // Run what has completed but not yet been handled (the aborted accept, reads of closed
  // connections, answers posted by handlers): those handlers hold the server, so leaving them
  // queued would keep it alive.
  impl_->ioc().restart();
  try {
    impl_->ioc().poll();
  } catch (...) {
  }
  return result;
}

void HttpServer::shutdown(std::chrono::milliseconds deadline) {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shuttingDown) return;
    impl_->shuttingDown = true;
    for (auto& [id, weak] : impl_->sessions) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
  }
  net::post(impl_->ioc(), [impl = impl_] {
    boost::system::error_code ec;
    impl->listener->impl_->acceptor.close(ec);
  });
  for (auto& session : open)
    session->closeWhenIdle();
  open.clear();
  {
    std::unique_lock lock(impl_->mu);
    impl_->changed.wait_for(lock, deadline, [&] { return impl_->sessions.empty(); });
    impl_->finished = true;
  }
  impl_->cancelHardStop();
  impl_->changed.notify_all();
}

}  // namespace lumaro
