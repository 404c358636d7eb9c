#include "web/http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/platform/network.hpp"
#include "base/text.hpp"
#include "web/request_reader.hpp"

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
  if (ec) return Error("listen tcp 127.0.0.1:" + port + ": " + ec.message());
  // The port is the single-instance check: no second listener may share it, and a restart still
  // binds while old connections linger in TIME_WAIT.
  if (Status exclusive =
          platform::makeListenerExclusive(static_cast<std::intptr_t>(acceptor.native_handle()));
      !exclusive) {
    return Error("listen tcp 127.0.0.1:" + port + ": " + exclusive.message());
  }
  acceptor.bind(endpoint, ec);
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

/** Where a connection is: waiting for (the rest of) a request's header, reading a body, or
 *  past both (its request is handled or its answer written). */
enum class Phase { kHeader, kBody, kAnswering };

struct SessionEntry {
  std::weak_ptr<Session> session;
  Phase phase = Phase::kHeader;
  bool leaving = false;  // closed to make room: no longer counted against the cap
  /** When the connection entered its phase. */
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};
}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(std::unique_ptr<LoopbackListener> l, HttpHandler h, HttpLimits lim, PeerCheck check)
      : listener(std::move(l)),
        handler(std::move(h)),
        limits(std::move(lim)),
        peerCheck(std::move(check)),
        pool(limits.handlerThreads, limits.queuedRequests, limits.startThread) {}

  std::unique_ptr<LoopbackListener> listener;
  HttpHandler handler;
  const HttpLimits limits;
  const PeerCheck peerCheck;
  HandlerPool pool;

  /** Cancelled when the shutdown deadline passes: ends the contexts of running requests. */
  Context hardStop;
  Canceller cancelHardStop;

  std::mutex mu;
  std::condition_variable changed;
  bool shuttingDown = false;                       // guarded by mu
  bool finished = false;                           // guarded by mu
  std::uint64_t nextSession = 1;                   // guarded by mu
  std::map<std::uint64_t, SessionEntry> sessions;  // guarded by mu

  net::io_context& ioc() { return listener->impl_->ioc; }
  void accept();
  void onAccepted(tcp::socket socket);
  void setPhase(std::uint64_t id, Phase phase) {
    std::lock_guard lock(mu);
    const auto it = sessions.find(id);
    if (it == sessions.end()) return;
    it->second.phase = phase;
    it->second.since = std::chrono::steady_clock::now();
  }
  void sessionEnded(std::uint64_t id) {
    std::lock_guard lock(mu);
    sessions.erase(id);
    changed.notify_all();
  }
};

namespace {

HttpResponse plainAnswer(int status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.setHeader("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text) + "\n";
  return r;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<HttpServer::Impl> server, std::uint64_t id,
          platform::PeerOwner peer)
      : server_(std::move(server)),
        stream_(std::move(socket)),
        buffer_(readBufferLimit(server_->limits)),
        id_(id),
        peer_(peer) {}
  ~Session() { server_->sessionEnded(id_); }

  void start() {
    // Only the probe of watchForHangUp reads synchronously, and it must never wait for data:
    // the session's thread serves every connection.
    boost::system::error_code ec;
    stream_.socket().non_blocking(true, ec);
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

  /** Called at shutdown: idle connections close now, busy ones after their answer. */
  void closeWhenIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      if (!self->busy_) self->close();
    });
  }

  /** Closes the connection at once, cancelling its timer and whatever it waits for. Only once
   *  the I/O has stopped: the caller is then the one thread that touches the connection. */
  void closeNow() { stream_.close(); }

  /** Ends a connection that waits for a header or a body, to make room for a new one; one
   *  whose request has been read is left to finish. */
  void closeIfWaiting() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_ || self->readingBody_) self->close();
    });
  }

 private:
  const HttpLimits& limits() const { return server_->limits; }

  void readHeader() {
    if (closing_) return close();
    busy_ = false;
    server_->setPhase(id_, Phase::kHeader);
    parser_.emplace();
    limitParser(*parser_, limits());
    stream_.expires_after(limits().headerTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec && ec != http::error::body_limit) return refuse(ec);
    busy_ = true;
    if (ambiguousFraming(*parser_)) return answerAndClose(plainAnswer(400, "Bad Request"));
    // A Content-Length above the limit is refused as soon as the header is read.
    if (ec) return onBody(ec);
    if (parser_->is_done()) return onBody({});
    readingBody_ = true;
    server_->setPhase(id_, Phase::kBody);
    stream_.expires_after(limits().bodyTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec2, std::size_t) { self->onBody(ec2); });
  }

  /** The answer to a request that can't be read: an oversized or malformed one hears why, a
   *  body that is too slow ends in 408; a connection that just ended or went idle is closed. */
  void refuse(beast::error_code ec) {
    const bool readingBody = busy_;
    busy_ = true;
    readingBody_ = false;
    // A chunk's extensions or the trailer fields outgrew the read buffer.
    if (readingBody && ec == http::error::buffer_overflow) {
      const int status = refusalOfOverlongChunkLine(
          std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.data().size()));
      return answerAndClose(
          plainAnswer(status, status == 431 ? "Request Header Fields Too Large" : "Bad Request"));
    }
    if (const int status = refusalOfReadError(ec); status != 0) {
      return answerAndClose(
          plainAnswer(status, status == 431 ? "Request Header Fields Too Large" : "Bad Request"));
    }
    if (ec == beast::error::timeout && readingBody) {
      return answerAndClose(plainAnswer(408, "Request Timeout"));
    }
    close();
  }

  void onBody(beast::error_code ec) {
    readingBody_ = false;
    server_->setPhase(id_, Phase::kAnswering);
    bool tooLarge = false;
    if (ec == http::error::body_limit) {
      tooLarge = true;
    } else if (ec) {
      return refuse(ec);
    }
    stream_.expires_never();
    auto request = std::make_shared<HttpRequest>(takeRequest(*parser_, tooLarge));
    request->peer = peer_;
    const auto& message = parser_->get();
    // After a body that was cut short the rest of it is still on the wire: answer, then close.
    keepAlive_ = !tooLarge && message.keep_alive();
    version_ = message.version();
    head_ = message.method() == http::verb::head;
    if (peer_ == platform::PeerOwner::kOtherUser) {
      return answerAndClose(plainAnswer(403, std::string(kOtherUsersPage)));
    }

    auto [ctx, cancel] = server_->hardStop.withCancel();
    cancelRequest_ = cancel;
    std::function<void()> job = [self = shared_from_this(), request, ctx = ctx] {
      HttpResponse response;
      try {
        response = self->server_->handler(*request, ctx);
      } catch (...) {
        response = plainAnswer(500, "Internal Server Error");
      }
      net::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
        self->write(std::move(response));
      });
    };
    if (!server_->pool.submit(job)) {
      HttpResponse busy = plainAnswer(503, "Service Unavailable");
      busy.setHeader("Retry-After", "1");
      return write(std::move(busy));
    }
    if (!tooLarge) watchForHangUp();
  }

  // A client that closes its connection while its request runs cancels the request's context.
  // The wait may end with nothing to read (Windows ends it with a zero-byte receive, which
  // wine at times completes at once): the probe then finds nothing and the watch goes on.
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

  void answerAndClose(HttpResponse response) {
    keepAlive_ = false;
    write(std::move(response));
  }

  void write(HttpResponse response) {
    cancelRequest_();
    auto message = std::make_shared<http::response<http::string_body>>();
    message->version(version_);
    message->result(static_cast<unsigned>(response.status));
    for (auto& [name, value] : response.headers)
      message->insert(name, value);
    message->body() = std::move(response.body);
    const bool keepAlive = keepAlive_ && !closing_;
    message->keep_alive(keepAlive);
    message->prepare_payload();
    auto done = [self = shared_from_this(), message, keepAlive](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (!keepAlive) return self->lingeringClose();
      self->readHeader();
    };
    // The answer to HEAD has the header that GET would have, Content-Length included, and no
    // body.
    stream_.expires_after(limits().bodyTimeout);
    if (head_) {
      auto serializer = std::make_shared<http::response_serializer<http::string_body>>(*message);
      http::async_write_header(
          stream_, *serializer,
          [serializer, done](beast::error_code ec, std::size_t n) { done(ec, n); });
    } else {
      http::async_write(stream_, *message, std::move(done));
    }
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
  std::optional<RequestParser> parser_;
  const std::uint64_t id_;
  const platform::PeerOwner peer_;
  // The members below are used only on the session's strand.
  bool busy_ = false;
  bool readingBody_ = false;
  bool closing_ = false;
  bool keepAlive_ = true;
  bool head_ = false;
  unsigned version_ = 11;
  Canceller cancelRequest_;
};

}  // namespace

void HttpServer::Impl::accept() {
  auto& acceptor = listener->impl_->acceptor;
  acceptor.async_accept(net::make_strand(ioc()),
                        [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                          if (ec == net::error::operation_aborted) return;
                          if (ec) {
                            // Running out of descriptors and the like: try again shortly
                            // instead of spinning.
                            std::this_thread::sleep_for(std::chrono::milliseconds(50));
                          } else {
                            self->onAccepted(std::move(socket));
                          }
                          self->accept();
                        });
}

namespace {
/** The connection's ends as the platform layer takes them; nothing for a socket that is not
 *  IPv4 or has already lost its ends. */
std::optional<platform::LoopbackConnection> connectionEnds(const tcp::socket& socket) {
  boost::system::error_code localEc, remoteEc;
  const tcp::endpoint local = socket.local_endpoint(localEc);
  const tcp::endpoint remote = socket.remote_endpoint(remoteEc);
  if (localEc || remoteEc || !local.address().is_v4() || !remote.address().is_v4()) {
    return std::nullopt;
  }
  platform::LoopbackConnection ends;
  ends.localAddress = local.address().to_v4().to_bytes();
  ends.localPort = local.port();
  ends.remoteAddress = remote.address().to_v4().to_bytes();
  ends.remotePort = remote.port();
  return ends;
}
}  // namespace

void HttpServer::Impl::onAccepted(tcp::socket socket) {
  // Asked at once, while the far end is surely still there.
  const auto ends = connectionEnds(socket);
  const platform::PeerOwner peer = ends ? peerCheck(*ends) : platform::PeerOwner::kUnknown;
  // Declared before the lock is taken, so that they are let go of after it is released: the
  // last hold on a session runs its destructor, which takes the lock.
  std::shared_ptr<Session> session;
  std::shared_ptr<Session> makingRoom;
  {
    std::lock_guard lock(mu);
    if (shuttingDown) return;
    // The connection that has waited longest for a header or a body makes room: a client that
    // sends a header and then nothing holds a place no longer than one that sends nothing, and
    // the newest connection (the user's page) is the last to go.
    std::size_t open = 0;
    auto longestWaiting = sessions.end();
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
      if (it->second.leaving || it->second.session.expired()) continue;
      ++open;
      if (it->second.phase != Phase::kAnswering &&
          (longestWaiting == sessions.end() || it->second.since < longestWaiting->second.since))
        longestWaiting = it;
    }
    if (open >= limits.connections) {
      // Every connection has a request being answered: the new one is closed unheard.
      if (longestWaiting == sessions.end()) return;
      makingRoom = longestWaiting->second.session.lock();
      longestWaiting->second.leaving = true;
    }
    const auto id = nextSession++;
    session = std::make_shared<Session>(std::move(socket), shared_from_this(), id, peer);
    sessions.emplace(id, SessionEntry{session});
  }
  if (makingRoom) makingRoom->closeIfWaiting();
  session->start();
}

HttpServer::HttpServer(std::unique_ptr<LoopbackListener> listener, HttpHandler handler,
                       HttpLimits limits, PeerCheck peerCheck)
    : impl_(std::make_shared<Impl>(std::move(listener), std::move(handler), std::move(limits),
                                   std::move(peerCheck))) {
  auto [ctx, cancel] = Context().withCancel();
  impl_->hardStop = ctx;
  impl_->cancelHardStop = cancel;
}

HttpServer::~HttpServer() {
  shutdown(std::chrono::milliseconds(0));
}

namespace {
/** Runs the I/O until it is stopped. An exception out of a completion handler (a library
 *  refusing something a client sent) ends only that connection's step, never the thread. */
void runIo(net::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
    }
  }
}
}  // namespace

Status HttpServer::serve() {
  auto work = net::make_work_guard(impl_->ioc());
  impl_->accept();
  std::thread io;
  try {
    io = std::thread([impl = impl_] { runIo(impl->ioc()); });
  } catch (const std::system_error& e) {
    shutdown(std::chrono::milliseconds(0));
    impl_->ioc().stop();
    impl_->ioc().restart();
    impl_->ioc().poll();
    return Error(std::string("start the setup page's server: ") + e.what());
  }
  {
    std::unique_lock lock(impl_->mu);
    impl_->changed.wait(lock, [&] { return impl_->finished; });
  }
  // Handlers still running have had their contexts cancelled; their answers go out (or are
  // dropped with their connections) while the I/O still runs.
  impl_->pool.stop();
  work.reset();
  impl_->ioc().stop();
  io.join();
  // Connections still open past the deadline (a client that stays after its answer, or never
  // finishes a header) are closed now: their pending reads hold the server.
  std::vector<std::shared_ptr<Session>> left;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [id, entry] : impl_->sessions) {
      if (auto session = entry.session.lock()) left.push_back(std::move(session));
    }
  }
  for (auto& session : left)
    session->closeNow();
  left.clear();
  // Run what has completed but not yet been handled (the aborted accept, reads of closed
  // connections): those handlers hold the server, so leaving them queued would keep it alive.
  impl_->ioc().restart();
  impl_->ioc().poll();
  return Status();
}

void HttpServer::shutdown(std::chrono::milliseconds deadline) {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shuttingDown) return;
    impl_->shuttingDown = true;
    for (auto& [id, entry] : impl_->sessions) {
      if (auto session = entry.session.lock()) open.push_back(std::move(session));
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
