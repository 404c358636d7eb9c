// Turning the bytes of one HTTP request into an HttpRequest, with the limits and refusals the
// setup page's server applies. The server reads its connections through a parser set up here;
// the fuzzer hands bytes straight to readRequest.
#pragma once

#include <boost/beast/http.hpp>

#include <string_view>
#include <variant>

#include "web/http_server.hpp"

namespace lumaro {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

/** Gives a fresh parser the server's limits on header and body size. */
void limitParser(RequestParser& parser, const HttpLimits& limits);

/** The most bytes a connection holds unparsed: a header, a chunk's size line with its
 *  extensions and the trailer fields must each fit, or the request is refused. */
std::size_t readBufferLimit(const HttpLimits& limits);

/** The refusal of a chunked body whose unparsed rest, `pending`, filled the read buffer: 431
 *  when it is the last chunk with its trailer fields, 400 for a chunk line whose extensions
 *  run on. */
int refusalOfOverlongChunkLine(std::string_view pending);

/** The status that refuses a request whose header could not be read (431 for one too large,
 *  400 for one malformed), or 0 when the connection just ended or failed and is closed
 *  unanswered. A body over the size limit is not refused here: the handler hears of it. */
int refusalOfReadError(const boost::system::error_code& ec);

/** Framing that the parser lets through but that two readers of the same bytes could take
 *  differently (two Host or Content-Length fields, a length beside an encoding, an encoding
 *  that does not end in chunked): such a request is refused rather than guessed at. */
bool ambiguousFraming(const RequestParser& parser);

/** The request the parser has read, moving its body out. */
HttpRequest takeRequest(RequestParser& parser, bool bodyTooLarge);

/** Reads one request from bytes at hand as the server would: the request, or the status that
 *  refuses it (0 when the bytes end before the request does). */
std::variant<HttpRequest, int> readRequest(std::string_view bytes, const HttpLimits& limits);

}  // namespace lumaro
