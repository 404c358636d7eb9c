#include "web/request_reader.hpp"

#include <algorithm>
#include <iterator>

#include "base/text.hpp"

namespace lumaro {

namespace http = boost::beast::http;

void limitParser(RequestParser& parser, const HttpLimits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
  parser.body_limit(kRequestBodyLimit);
}

std::size_t readBufferLimit(const HttpLimits& limits) {
  return limits.headerBytes;
}

int refusalOfOverlongChunkLine(std::string_view pending) {
  // A chunk line starts with the size in hex; the last chunk's is zero (any number of zeros).
  // The line feed that ends the chunk before it may still lie ahead of it.
  if (pending.substr(0, 2) == "\r\n") pending.remove_prefix(2);
  const std::size_t digits = pending.find_first_not_of("0123456789abcdefABCDEF");
  const std::string_view size = pending.substr(0, digits);
  const bool last = !size.empty() && size.find_first_not_of('0') == std::string_view::npos;
  return last ? 431 : 400;
}

int refusalOfReadError(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec.category() != make_error_code(http::error::bad_method).category()) return 0;
  // The parser's own codes for input that merely stopped, or that this server chose to limit.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == http::error::need_more || ec == http::error::need_buffer ||
      ec == http::error::buffer_overflow || ec == http::error::body_limit)
    return 0;
  return 400;
}

bool ambiguousFraming(const RequestParser& parser) {
  const auto& fields = parser.get();
  const auto count = [&](http::field f) {
    const auto range = fields.equal_range(f);
    return std::distance(range.first, range.second);
  };
  if (count(http::field::host) > 1) return true;
  if (count(http::field::content_length) > 1) return true;
  const bool encoded = count(http::field::transfer_encoding) > 0;
  if (encoded && count(http::field::content_length) > 0) return true;
  // A request body without a length must be chunked; anything else has no end.
  return encoded && !parser.chunked();
}

HttpRequest takeRequest(RequestParser& parser, bool bodyTooLarge) {
  auto& message = parser.get();
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  const std::size_t q = request.target.find('?');
  request.path = percentDecode(std::string_view(request.target).substr(0, q), false);
  if (q != std::string::npos) request.query = request.target.substr(q + 1);
  for (const auto& field : message) {
    request.headers.emplace(toLowerText(std::string(field.name_string())),
                            std::string(field.value()));
  }
  request.body = std::move(message.body());
  request.bodyTooLarge = bodyTooLarge;
  return request;
}

std::variant<HttpRequest, int> readRequest(std::string_view bytes, const HttpLimits& limits) {
  RequestParser parser;
  limitParser(parser, limits);
  parser.eager(true);
  boost::asio::const_buffer rest(bytes.data(), bytes.size());
  bool framingChecked = false;
  // The server's parser never sees more unparsed bytes than its read buffer holds.
  const std::size_t window = readBufferLimit(limits);
  while (!parser.is_done()) {
    boost::system::error_code ec;
    const std::size_t offered = std::min(rest.size(), window);
    const std::size_t used = parser.put(boost::asio::const_buffer(rest.data(), offered), ec);
    rest += used;
    if (ec == http::error::body_limit) {
      if (ambiguousFraming(parser)) return 400;
      return takeRequest(parser, true);
    }
    if (ec && ec != http::error::need_more) return refusalOfReadError(ec);
    if (parser.is_header_done() && !framingChecked) {
      if (ambiguousFraming(parser)) return 400;
      framingChecked = true;
    }
    if (used == 0 && !parser.is_done()) {
      // A full buffer that the parser can't use: a header is refused with 431 by the parser
      // itself, a chunk line or the trailer here.
      if (offered == window && parser.is_header_done()) {
        return refusalOfOverlongChunkLine(
            std::string_view(static_cast<const char*>(rest.data()), rest.size()));
      }
      // The parser wants bytes that are not there: the request is cut short.
      return 0;
    }
  }
  return takeRequest(parser, false);
}

}  // namespace lumaro
