#include "web/request_reader.hpp"

#include <iterator>

#include "base/text.hpp"

namespace lumaro {

namespace http = boost::beast::http;

void limitParser(RequestParser& parser, const HttpLimits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
  parser.body_limit(kRequestBodyLimit);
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
  while (!parser.is_done()) {
    boost::system::error_code ec;
    const std::size_t used = parser.put(rest, ec);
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
    // The parser wants bytes that are not there: the request is cut short.
    if (used == 0 && !parser.is_done()) return 0;
  }
  return takeRequest(parser, false);
}

}  // namespace lumaro
