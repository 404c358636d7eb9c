/*
 * Accepts TCP or TLS connections and gives each a session that reads one HTTP request at a time,
 * answers it and waits for the next. API requests go to the hub, which may answer much later
 * through a callback; health, metrics and other paths are answered on the spot. Sessions share the
 * front's two lists: those waiting for a request and those whose request the hub holds. A pending
 * read or write keeps its session alive through the handler's strong reference; while the hub has
 * the request, the busy list does. At the connection cap, the heads of these lists give way first.
 */
#include "relayd/http_front.hpp"

#include <list>
#include <optional>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/log.hpp"

namespace lumaro::relayd {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

AddressPrefix prefixOf(const net::ip::address& address) {
  if (address.is_v4()) return prefixOfV4(address.to_v4().to_bytes());
  return prefixOfV6(address.to_v6().to_bytes());
}

// The status a client gets is the one passed to answer(), not the 400 put in here: an oversized
// header is sent as 431 with this text as its body.
std::string jsonRefusal(std::string_view code, std::string_view message) {
  return refusalJson(Refusal{400, std::string(code), std::string(message), 0});
}

}  // namespace

class Session;

// What the sessions share with the front: settings, counters, the current certificate and the two
// lists. Sessions refer to it directly, so its members are open to them.
class HttpFront::Impl {
 public:
  Impl(net::io_context& loop, Hub& hub, Metrics& metrics, FrontSettings settings,
       StaticFiles staticFiles)
      : loop(loop),
        hub(hub),
        metrics(metrics),
        settings(std::move(settings)),
        staticFiles(std::move(staticFiles)),
        acceptor(loop) {}

  Status start();
  void accept();
  Status loadCertificate();
  /** Closes the connection idle longest to make room for a new one; false when none is. */
  bool makeRoom();

  net::io_context& loop;
  Hub& hub;
  Metrics& metrics;
  const FrontSettings settings;
  StaticFiles staticFiles;
  tcp::acceptor acceptor;
  std::shared_ptr<ssl::context> tls;  // the certificate new connections get; none for HTTP
  bool healthy = true;
  bool stopped = false;
  // Counts session objects, not open sockets: the constructor adds one and the destructor takes it
  // off, so a closed session counts until its last handler lets go of it.
  std::size_t open = 0;
  /** Gone with the front. A connection's handlers may still be queued in the event loop when
   *  the front is destroyed; the connection then must not count itself out here. */
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  /** Connections waiting for their next request, longest waiting first. */
  std::list<std::weak_ptr<Session>> idle;
  /** Connections whose request is with the hub (held polls, store work), oldest first. They
   *  are owned here: nothing else holds them while the hub has their request. */
  std::list<std::shared_ptr<Session>> busy;
};

/** One connection, over TCP or over TLS. */
class Session : public std::enable_shared_from_this<Session> {
 public:
  // remote_ is read before the body moves the socket into a stream, since a moved-from socket has
  // no peer to ask. Exactly one of tls_ and plain_ is filled here, and the rest of the class
  // relies on that.
  Session(HttpFront::Impl& front, tcp::socket socket, std::shared_ptr<ssl::context> tls)
      : front_(front), frontAlive_(front.alive), remote_(endpointOf(socket)) {
    if (tls) {
      tls_.emplace(beast::tcp_stream(std::move(socket)), *tls);
      // The session keeps its own reference, so a reload that replaces the front's context leaves
      // this connection on the one it began with.
      tlsContext_ = std::move(tls);
    } else {
      plain_.emplace(std::move(socket));
    }
    ++front_.open;
    front_.metrics.openConnections = static_cast<std::int64_t>(front_.open);
  }

  ~Session() {
    // front_ may refer to a destroyed object by now, so the weak pointer has to be tested before
    // the reference is touched.
    if (frontAlive_.expired()) return;
    --front_.open;
    front_.metrics.openConnections = static_cast<std::int64_t>(front_.open);
  }

  // Separate from the constructor because shared_from_this() works only once a shared_ptr owns the
  // object.
  void start() {
    if (tls_) {
      // The handshake has a deadline of its own, and readRequest() then sets a new one. With the
      // default 10 seconds, a TLS client has up to 20 seconds from here to the end of its first
      // header.
      lowest().expires_after(front_.settings.headerTimeout);
      tls_->async_handshake(ssl::stream_base::server,
                            [self = shared_from_this()](beast::error_code error) {
                              if (error) return self->close();
                              self->readRequest(true);
                            });
    } else {
      readRequest(true);
    }
  }

  /** Ends the connection at once, whatever it is doing. */
  void close() {
    // Closing the socket makes pending operations finish with an error, and their handlers call
    // close() again; the flag turns those calls into nothing.
    if (closed_) return;
    closed_ = true;
    unlistIdle();
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
    // A connection whose request is with the hub is owned by the busy list: letting go of it
    // there ends it, and the hub sees that before it takes anything for it.
    if (busyPlace_) {
      // The iterator is copied and the member reset first, because the erase may run the
      // destructor and leave no members to reset.
      auto place = *busyPlace_;
      busyPlace_.reset();
      front_.busy.erase(place);  // may destroy this object: nothing may follow
    }
  }

 private:
  // A peer that has already gone gives an empty endpoint instead of an exception. Its address is
  // not a loopback one, so clientPrefix() won't look at a forwarded header for it.
  static tcp::endpoint endpointOf(const tcp::socket& socket) {
    beast::error_code error;
    auto endpoint = socket.remote_endpoint(error);
    return error ? tcp::endpoint() : endpoint;
  }

  // Deadlines and the socket itself belong to the TCP stream, which under TLS is the layer below
  // the encryption.
  beast::tcp_stream& lowest() { return tls_ ? beast::get_lowest_layer(*tls_) : *plain_; }

  // The two streams have different types, so the operation must be a generic lambda, compiled once
  // for each.
  template <typename Operation>
  void withStream(Operation&& operation) {
    if (tls_) {
      operation(*tls_);
    } else {
      operation(*plain_);
    }
  }

  void readRequest(bool first) {
    if (closed_) return;
    // A parser handles one message only, so each request gets a new one, with the limits set
    // before the first byte is parsed.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(front_.settings.headerBytes));
    parser_->body_limit(front_.settings.bodyBytes);
    if (!first) {
      // Adding at the end keeps the longest waiting connection at the front, where makeRoom()
      // looks. A connection still to send its first request isn't listed, so makeRoom() doesn't
      // pick it.
      idlePlace_ = front_.idle.insert(front_.idle.end(), weak_from_this());
    }
    lowest().expires_after(first ? front_.settings.headerTimeout : front_.settings.idleTimeout);
    withStream([&](auto& stream) {
      // Reading the header apart from the body lets the connection leave the idle list once a
      // request has come in, and gives the body its own deadline.
      http::async_read_header(stream, buffer_, *parser_,
                              [self = shared_from_this()](beast::error_code error, std::size_t) {
                                self->onHeader(error);
                              });
    });
  }

  void onHeader(beast::error_code error) {
    // Comes before the error check, so that a connection being refused isn't taken for an idle one
    // while its answer is written.
    unlistIdle();
    if (error) return refuseFraming(error);
    lowest().expires_after(front_.settings.bodyTimeout);
    withStream([&](auto& stream) {
      http::async_read(stream, buffer_, *parser_,
                       [self = shared_from_this()](beast::error_code error, std::size_t) {
                         self->onRequest(error);
                       });
    });
  }

  // Turns a failed read into an answer or a silent close. The size limits are tested first, as
  // they deserve an answer whatever the buffer holds; a timeout, a hang-up or an empty buffer
  // leaves nobody or nothing to answer. The answers end the connection, because after a broken
  // request there is no known place where the next one starts.
  void refuseFraming(beast::error_code error) {
    if (error == http::error::header_limit) {
      return answer(431, "application/json",
                    jsonRefusal("too_big", "the request header is too large"), false);
    }
    if (error == http::error::body_limit) {
      front_.metrics.refused("too_big");
      return answer(413, "application/json", jsonRefusal("too_big", "the request is too large"),
                    false);
    }
    if (error == http::error::end_of_stream || error == beast::error::timeout ||
        error == net::error::operation_aborted || error == net::error::eof ||
        error == net::error::connection_reset || buffer_.size() == 0) {
      return close();
    }
    answer(400, "application/json", jsonRefusal("bad_request", "the request is not valid HTTP"),
           false);
  }

  void onRequest(beast::error_code error) {
    if (error) return refuseFraming(error);
    // The hub may hold a poll longer than the body's deadline, so no clock runs until answer()
    // sets one for the write.
    lowest().expires_never();
    // The request is a local from here on. The target, the path and the body given to the hub are
    // views into it and end with this call.
    auto request = parser_->release();
    parser_.reset();
    keepAlive_ = request.keep_alive();
    const std::string_view target(request.target().data(), request.target().size());
    // Drops the query: "/metrics?x=1" is looked up as "/metrics".
    const std::string_view path = target.substr(0, target.find('?'));

    if (auto endpoint = endpointOfPath(path)) {
      if (request.method() != http::verb::post) {
        return answer(405, "application/json", jsonRefusal("method", "use POST"), keepAlive_);
      }
      // Must come before the hub gets the request: it may answer within the call, and answerHub()
      // then looks for the place in the list. The callback holds only a weak pointer, so taking
      // the session off the list is enough to end it.
      busyPlace_ = front_.busy.insert(front_.busy.end(), shared_from_this());
      std::weak_ptr<Session> weak = weak_from_this();
      front_.hub.handle(*endpoint, request.body(), clientPrefix(request),
                        Responder{weak, [weak](Answer answer) {
                                    if (auto self = weak.lock()) self->answerHub(std::move(answer));
                                  }});
      return;
    }
    // An unknown path under the API is 404 whatever the method; elsewhere the path may well exist
    // for GET, so the method is what gets refused.
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      const bool underApi = path.starts_with(std::string(kApiBase) + "/");
      return answer(underApi ? 404 : 405, "application/json",
                    underApi ? jsonRefusal("not_found", "unknown endpoint")
                             : jsonRefusal("method", "use GET"),
                    keepAlive_);
    }
    if (path == "/lumaro/health") {
      return answer(front_.healthy ? 200 : 503, "application/json",
                    front_.healthy ? "{\"ok\":true}"
                                   : jsonRefusal("store_unavailable", "the store doesn't answer"),
                    keepAlive_);
    }
    if (path == "/metrics") {
      return answer(200, "text/plain; version=0.0.4", front_.metrics.prometheusText(), keepAlive_);
    }
    // Asked last, so the health and metrics paths can't be shadowed by a static file. The function
    // may be unset, and calling an empty one would throw.
    if (front_.staticFiles) {
      if (auto found = front_.staticFiles(path)) {
        return answer(found->status, found->contentType, std::move(found->body), keepAlive_,
                      found->cacheControl);
      }
    }
    answer(404, "application/json", jsonRefusal("not_found", "unknown endpoint"), keepAlive_);
  }

  // The address whose budget the hub charges. The forwarded header counts only with behindProxy
  // set and a loopback peer, since anyone else could write what they like in it.
  AddressPrefix clientPrefix(const http::request<http::string_body>& request) const {
    net::ip::address address = remote_.address();
    if (front_.settings.behindProxy && address.is_loopback()) {
      auto forwarded = request.find("X-Forwarded-For");
      if (forwarded != request.end()) {
        std::string_view list(forwarded->value().data(), forwarded->value().size());
        // Proxies append the address they saw, so only the last entry comes from the local one:
        // "a, b, c " gives "c" after the spaces are trimmed. Without a comma the whole value is
        // used.
        std::string_view last =
            list.substr(list.rfind(',') == std::string_view::npos ? 0 : list.rfind(',') + 1);
        while (!last.empty() && last.front() == ' ')
          last.remove_prefix(1);
        while (!last.empty() && last.back() == ' ')
          last.remove_suffix(1);
        beast::error_code error;
        auto parsed = net::ip::make_address(std::string(last), error);
        // An entry that doesn't parse leaves the connection's own address in place.
        if (!error) address = parsed;
      }
    }
    return prefixOf(address);
  }

  void answerHub(Answer answer) {
    if (busyPlace_) {
      // Keep this object alive through the write: the busy list lets go of it now.
      auto self = shared_from_this();
      front_.busy.erase(*busyPlace_);
      busyPlace_.reset();
      this->answer(answer.status, "application/json", std::move(answer.body), keepAlive_, {},
                   answer.retryAfter);
      return;
    }
    this->answer(answer.status, "application/json", std::move(answer.body), keepAlive_, {},
                 answer.retryAfter);
  }

  void answer(int status, std::string_view contentType, std::string body, bool keepAlive,
              std::string_view cacheControl = {}, int retryAfter = 0) {
    if (closed_) return;
    // The response is a member because the write refers to it until its handler runs, long after
    // this method has returned.
    response_.emplace(static_cast<http::status>(status), 11);
    response_->set(http::field::server, "lumarorelay");
    response_->set(http::field::content_type,
                   beast::string_view(contentType.data(), contentType.size()));
    if (!cacheControl.empty())
      response_->set(http::field::cache_control,
                     beast::string_view(cacheControl.data(), cacheControl.size()));
    if (retryAfter > 0) response_->set(http::field::retry_after, std::to_string(retryAfter));
    response_->body() = std::move(body);
    response_->keep_alive(keepAlive);
    // Works out the content length from the body, so it must follow the line that sets it.
    response_->prepare_payload();
    lowest().expires_after(front_.settings.bodyTimeout);
    withStream([&](auto& stream) {
      http::async_write(
          stream, *response_,
          [self = shared_from_this(), keepAlive](beast::error_code error, std::size_t) {
            self->response_.reset();
            if (error) return self->close();
            if (!keepAlive) return self->lingeringClose();
            // Between requests a connection keeps only its socket: the buffer's
            // memory goes back until the next request arrives.
            if (self->buffer_.size() == 0) self->buffer_.shrink_to_fit();
            // Bytes of a following request that arrived early are still in buffer_, and the next
            // read starts with them.
            self->readRequest(false);
          });
    });
  }

  /** Ends a connection after its last answer without losing that answer: a client may still be
   *  sending a request the relay refused (a body over the limit), and closing with its bytes
   *  unread would reset the connection and destroy the answer on its way. So the relay stops
   *  sending, reads and drops what still comes for a moment, then closes. */
  void lingeringClose() {
    if (closed_) return;
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Set once and not renewed by drain(), so a client that keeps sending is cut off after two
    // seconds in all.
    lowest().expires_after(std::chrono::seconds(2));
    drain();
  }

  // The bytes read are never committed to the buffer, so each round overwrites the last and memory
  // stays at one small block. Reading below TLS spares decrypting what is dropped anyway.
  void drain() {
    buffer_.clear();
    lowest().async_read_some(buffer_.prepare(4096),
                             [self = shared_from_this()](beast::error_code error, std::size_t) {
                               if (error || self->closed_) return self->close();
                               self->drain();
                             });
  }

  void unlistIdle() {
    if (!idlePlace_) return;
    front_.idle.erase(*idlePlace_);
    idlePlace_.reset();
  }

  HttpFront::Impl& front_;
  std::weak_ptr<bool> frontAlive_;
  tcp::endpoint remote_;
  std::optional<beast::tcp_stream> plain_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
  std::shared_ptr<ssl::context> tlsContext_;  // kept while the connection uses it
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  // List iterators stay valid while other entries come and go, so a session can take itself off
  // without a search. Empty means not on that list.
  std::optional<std::list<std::weak_ptr<Session>>::iterator> idlePlace_;
  std::optional<std::list<std::shared_ptr<Session>>::iterator> busyPlace_;
  // Taken from the latest request and kept here because the hub's answer comes after that request
  // is gone.
  bool keepAlive_ = true;
  bool closed_ = false;
};

// Builds the new context aside and puts it in place only when both files have loaded, so a failed
// reload leaves the old certificate in use.
Status HttpFront::Impl::loadCertificate() {
  if (settings.certFile.empty() && settings.keyFile.empty()) return {};
  if (settings.certFile.empty() || settings.keyFile.empty())
    return Status::failure("give both -cert and -key for HTTPS");
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  beast::error_code error;
  // With the older protocols switched off, TLS 1.2 is the lowest a client can use.
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                       error);
  context->use_certificate_chain_file(settings.certFile, error);
  if (error)
    return Status::failure(fmt::format("certificate {}: {}", settings.certFile, error.message()));
  context->use_private_key_file(settings.keyFile, ssl::context::pem, error);
  if (error) return Status::failure(fmt::format("key {}: {}", settings.keyFile, error.message()));
  tls = std::move(context);
  return {};
}

Status HttpFront::Impl::start() {
  // Comes before the socket is opened, so a bad certificate fails the start without a port ever
  // listening.
  if (Status s = loadCertificate(); !s) return s;
  beast::error_code error;
  tcp::resolver resolver(loop);
  auto results = resolver.resolve(settings.host, settings.port,
                                  tcp::resolver::numeric_service | tcp::resolver::passive, error);
  if (error || results.empty())
    return Status::failure(fmt::format("listen {}:{}: {}", settings.host, settings.port,
                                       error ? error.message() : "no address"));
  // Only the first address the host resolves to is bound; a name with several listens on one.
  tcp::endpoint endpoint = results.begin()->endpoint();
  acceptor.open(endpoint.protocol(), error);
  // Each step runs only if the one before succeeded, so the error reported is the first. Address
  // reuse has to be set before the bind to have an effect on it.
  if (!error) acceptor.set_option(net::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
  if (error)
    return Status::failure(
        fmt::format("listen {}:{}: {}", settings.host, settings.port, error.message()));
  accept();
  return {};
}

void HttpFront::Impl::accept() {
  acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
    if (stopped) return;
    if (!error) {
      ++metrics.connectionsAccepted;
      // Below the cap the connection is simply taken; at the cap an older one must go first. If
      // none can, no session takes the socket and it closes as the handler returns.
      if (open < settings.connections || makeRoom()) {
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Session>(*this, std::move(socket), tls)->start();
      }
    } else if (error == net::error::no_descriptors || error == net::error::no_buffer_space) {
      // Out of file descriptors: make room rather than spin on the listening socket.
      makeRoom();
    }
    // One accept is pending at a time; without this call the front would take no further
    // connections.
    accept();
  });
}

bool HttpFront::Impl::makeRoom() {
  while (!idle.empty()) {
    // The strong reference keeps the session alive through its own close(), which may drop the
    // last other one.
    auto oldest = idle.front().lock();
    if (!oldest) {
      idle.pop_front();
      continue;
    }
    ++metrics.connectionsClosedForRoom;
    oldest->close();  // takes it off the list
    return true;
  }
  if (!busy.empty()) {
    auto oldest = busy.front();
    ++metrics.connectionsClosedForRoom;
    oldest->close();
    return true;
  }
  return false;
}

HttpFront::HttpFront(boost::asio::io_context& loop, Hub& hub, Metrics& metrics,
                     FrontSettings settings, StaticFiles staticFiles)
    : impl_(std::make_unique<Impl>(loop, hub, metrics, std::move(settings),
                                   std::move(staticFiles))) {}

HttpFront::~HttpFront() {
  stop();
}

Status HttpFront::start() {
  return impl_->start();
}

std::string HttpFront::baseUrl() const {
  beast::error_code error;
  // Asks the socket instead of the settings, so with port "0" the URL carries the port the system
  // chose. That makes it meaningful only after start().
  auto endpoint = impl_->acceptor.local_endpoint(error);
  std::string host = endpoint.address().to_string();
  // A URL needs brackets around an IPv6 address, or its colons would run into the port.
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return fmt::format("{}://{}:{}{}", impl_->tls ? "https" : "http", host, endpoint.port(),
                     kApiBase);
}

Status HttpFront::reloadCertificate() {
  return impl_->loadCertificate();
}

void HttpFront::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  while (!impl_->busy.empty()) {
    auto session = impl_->busy.front();  // close() lets go of the list's reference
    session->close();
  }
  while (!impl_->idle.empty()) {
    auto session = impl_->idle.front().lock();
    if (session) {
      session->close();  // takes it off the list
    } else {
      impl_->idle.pop_front();
    }
  }
}

void HttpFront::setHealthy(bool healthy) {
  impl_->healthy = healthy;
}

}  // namespace lumaro::relayd
