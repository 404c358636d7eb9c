#include "web/http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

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
}

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  std::unique_ptr<LoopbackListener> listener;
  HttpHandler handler;
  std::chrono::milliseconds readHeaderTimeout;

  /** Cancelled when the shutdown deadline passes: ends the contexts of running requests. */
  Context hardStop;
  Canceller cancelHardStop;

  std::mutex mu;
  std::condition_variable changed;
  bool shuttingDown = false;                                 // guarded by mu
  bool finished = false;                                     // guarded by mu
  std::uint64_t nextSession = 1;                             // guarded by mu
  std::map<std::uint64_t, std::weak_ptr<Session>> sessions;  // guarded by mu

  net::io_context& ioc() { return listener->impl_->ioc; }
  void accept();
  void sessionEnded(std::uint64_t id) {
    std::lock_guard lock(mu);
    sessions.erase(id);
    changed.notify_all();
  }
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<HttpServer::Impl> server, std::uint64_t id)
      : server_(std::move(server)), stream_(std::move(socket)), id_(id) {}
  ~Session() { server_->sessionEnded(id_); }

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

  /** Called at shutdown: idle connections close now, busy ones after their answer. */
  void closeWhenIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      if (!self->busy_) self->close();
    });
  }

 private:
  void readHeader() {
    if (closing_) return close();
    parser_.emplace();
    parser_->header_limit(1 << 20);
    parser_->body_limit(kRequestBodyLimit);
    stream_.expires_after(server_->readHeaderTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    // A Content-Length above the limit is refused as soon as the header is read.
    if (ec == http::error::body_limit) {
      busy_ = true;
      stream_.expires_never();
      return onBody(ec);
    }
    if (ec) return close();
    busy_ = true;
    stream_.expires_never();
    if (parser_->is_done()) return onBody({});
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec2, std::size_t) { self->onBody(ec2); });
  }

  void onBody(beast::error_code ec) {
    bool tooLarge = false;
    if (ec == http::error::body_limit) {
      tooLarge = true;
    } else if (ec) {
      return close();
    }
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

    auto [ctx, cancel] = server_->hardStop.withCancel();
    cancelRequest_ = cancel;
    if (!tooLarge) watchForHangUp();
    std::thread([self = shared_from_this(), request, ctx = ctx] {
      HttpResponse response = self->server_->handler(*request, ctx);
      net::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
        self->write(std::move(response));
      });
    }).detach();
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

  void write(HttpResponse response) {
    busy_ = false;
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
    http::async_write(
        stream_, *message,
        [self = shared_from_this(), message, keepAlive](beast::error_code ec, std::size_t) {
          if (ec) return self->close();
          if (!keepAlive) return self->lingeringClose();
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
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  // The server owns the io_context that the stream's socket and timer belong to, so it is
  // declared first: a session that ends last (on a request's thread) still destroys its stream
  // before it lets go of the server.
  std::shared_ptr<HttpServer::Impl> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string drainBuffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  const std::uint64_t id_;
  // The members below are used only on the session's strand.
  bool busy_ = false;
  bool closing_ = false;
  bool keepAlive_ = true;
  unsigned version_ = 11;
  Canceller cancelRequest_;
};

}  // namespace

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
                            std::shared_ptr<Session> session;
                            {
                              std::lock_guard lock(self->mu);
                              if (self->shuttingDown) return;
                              const auto id = self->nextSession++;
                              session = std::make_shared<Session>(std::move(socket), self, id);
                              self->sessions.emplace(id, session);
                            }
                            session->start();
                          }
                          self->accept();
                        });
}

HttpServer::HttpServer(std::unique_ptr<LoopbackListener> listener, HttpHandler handler,
                       std::chrono::milliseconds readHeaderTimeout)
    : impl_(std::make_shared<Impl>()) {
  impl_->listener = std::move(listener);
  impl_->handler = std::move(handler);
  impl_->readHeaderTimeout = readHeaderTimeout;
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
  std::thread helper([impl = impl_] { impl->ioc().run(); });
  {
    std::unique_lock lock(impl_->mu);
    impl_->changed.wait(lock, [&] { return impl_->finished; });
  }
  work.reset();
  impl_->ioc().stop();
  helper.join();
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
