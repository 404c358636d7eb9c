// A minimal HTTP/1.1 client for tests: sends exactly the bytes given and reads the answer.
#pragma once

#include <boost/asio.hpp>

#include <map>
#include <string>

#include "base/text.hpp"

namespace lumaro::testing {

// status stays 0 when no complete header block came back.
struct RawResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  // Pass the name in lower case, as in "content-type"; a missing header gives an empty string.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

/** Sends `request` (the whole HTTP message) to 127.0.0.1:port and reads until the server closes
 *  the connection; requests should carry "Connection: close". */
inline RawResponse sendRaw(unsigned short port, const std::string& request) {
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::socket socket(ioc);
  socket.connect({net::ip::make_address_v4("127.0.0.1"), port});
  net::write(socket, net::buffer(request));
  std::string raw;
  boost::system::error_code ec;
  // The server's close ends this read with an error, so the form that stores the error is used
  // instead of the one that throws.
  net::read(socket, net::dynamic_buffer(raw), ec);
  RawResponse r;
  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return r;
  std::string head = raw.substr(0, headEnd);
  r.body = raw.substr(headEnd + 4);
  std::size_t lineEnd = head.find("\r\n");
  // In "HTTP/1.1 200 OK" the three characters from position 9 are "200".
  r.status = std::stoi(head.substr(9, 3));
  while (lineEnd != std::string::npos) {
    const std::size_t next = head.find("\r\n", lineEnd + 2);
    // On the last header next is npos; the length is then far too large and substr stops at the
    // end.
    const std::string line = head.substr(lineEnd + 2, next - lineEnd - 2);
    const std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.erase(0, 1);
    r.headers.emplace(toLowerText(line.substr(0, colon)), value);
    lineEnd = next;
  }
  return r;
}

// Each line in extraHeaders must bring its own \r\n. An empty host leaves out the Host header.
inline std::string httpRequest(const std::string& method, const std::string& target,
                               const std::string& host, const std::string& extraHeaders = "",
                               const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  if (!host.empty()) r += "Host: " + host + "\r\n";
  r += extraHeaders;
  // A POST without a body still states its length, as "Content-Length: 0".
  if (!body.empty() || method == "POST")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Connection: close\r\n\r\n" + body;
  return r;
}

}  // namespace lumaro::testing
