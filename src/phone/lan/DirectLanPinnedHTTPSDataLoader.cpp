/*
 * Performs one HTTPS request over a pinned TLS connection and returns the whole answer from
 * memory. responseData derives the connection's end from the URL, opens the connection, sends the
 * request, reads until the peer closes and passes the bytes to parseHTTPResponse. A single
 * deadline, fixed at the start, covers all of these network steps. The request says "Connection:
 * close" because the peer's close is what ends the reading. The functions that build request bytes
 * also take a keep-alive flag for callers that reuse connections.
 */
#include "phone/lan/DirectLanPinnedHTTPSDataLoader.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "phone/lan/DirectLanPinnedTLSConnection.h"
#include "phone/lan/DirectLanSnapshotDownloaderError.h"
#include "platform/net/URLComponents.h"
#include "platform/net/URLError.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Keeps two spellings of one host: the plain one opens the connection, the URL's own goes into the
// Host header.
struct Target {
  std::string host;       // decoded, no brackets
  std::string hostForHeader;  // as the URL writes it
  std::string port;
};

// The connection's end: an https URL with a host and a port the socket layer takes. Anything else
// is no request this loader can make.
Target targetOf(const std::string& url) {
  const auto components = URLComponents::parse(url);
  if (!components || UnicodeText::lowercased(components->scheme) != "https") {
    throw DirectLanSnapshotDownloaderError::invalidResponse();
  }
  const std::string host = components->decodedHost();
  if (host.empty()) throw DirectLanSnapshotDownloaderError::invalidResponse();
  Target target;
  target.host = host;
  target.port = "443";
  if (components->port && !components->port->empty()) {
    const std::string& port = *components->port;
    int number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // from_chars stops at the first character that is no digit, so the end must be compared too:
    // "8443x" parses as 8443 but is refused. 0 and 70000 fail the range test.
    if (error != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535) {
      throw DirectLanSnapshotDownloaderError::invalidResponse();
    }
    // Written back from the number, so "08443" becomes "8443".
    target.port = std::to_string(number);
  }
  target.hostForHeader = *components->host;
  return target;
}

bool equalsIgnoringCase(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (std::size_t index = 0; index < left.size(); ++index) {
    // The casts are required: tolower is undefined for negative values, which a plain char above
    // 127 can have.
    if (std::tolower(static_cast<unsigned char>(left[index])) != std::tolower(static_cast<unsigned char>(right[index]))) {
      return false;
    }
  }
  return true;
}

[[noreturn]] void refused() { throw DirectLanSnapshotDownloaderError::invalidResponse(); }

// The result is a view into the given text and is valid just as long as that text.
std::string_view trimmedHeaderBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The chunks of a chunked body joined; a body cut off before its last chunk was lost on the way.
Bytes dechunked(std::string_view framed) {
  // Each turn takes one frame: a hexadecimal size line, the data, a line break. For
  // "5\r\nhello\r\n0\r\n\r\n" the first turn appends "hello" and the second reads size 0 and
  // returns. What follows the zero size line is ignored.
  std::string body;
  for (;;) {
    const auto sizeEnd = framed.find("\r\n");
    if (sizeEnd == std::string_view::npos) {
      throw URLError(URLErrorCode::networkConnectionLost, "The answer ended inside its chunked body.");
    }
    std::size_t size = 0;
    // Cuts off a chunk extension: "1a;x=y" gives "1a", which is 26. Without a semicolon find
    // returns npos, the largest value, so min picks the line end; a semicolon in later data lies
    // beyond the line end and loses as well.
    const std::string_view sizeText = framed.substr(0, std::min(sizeEnd, framed.find(';')));
    const auto [end, error] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
    // Bad framing is an invalid response, while missing bytes are a lost connection, so a caller
    // can tell the two apart.
    if (error != std::errc() || end != sizeText.data() + sizeText.size()) refused();
    framed.remove_prefix(sizeEnd + 2);
    if (size == 0) return bytesOf(body);
    if (framed.size() < size + 2) {
      throw URLError(URLErrorCode::networkConnectionLost, "The answer ended inside its chunked body.");
    }
    if (framed.substr(size, 2) != "\r\n") refused();
    body.append(framed.substr(0, size));
    framed.remove_prefix(size + 2);
  }
}

// Everything the peer sends until it closes its side; the deadline bounds the wait, so a peer that
// answers and keeps the connection open ends in timedOut.
std::string readUntilClosed(DirectLanPinnedTLSConnection& tls, DirectLanPinnedTLSConnection::Deadline deadline,
                            const std::stop_token& stop) {
  std::string received;
  std::uint8_t buffer[16384];
  // A count of 0 ends the loop and stands for the peer's close.
  while (const std::size_t count = tls.receiveSome(buffer, sizeof buffer, deadline, stop)) {
    received.append(reinterpret_cast<const char*>(buffer), count);
    // Tested after the append, so the text can pass the limit by at most one buffer of 16 384
    // bytes before this throws.
    if (received.size() > DirectLanPinnedHTTPSDataLoader::maximumAnswerBytes) {
      throw URLError(URLErrorCode::dataLengthExceedsMaximum, "The answer is too large.");
    }
  }
  return received;
}

}  // namespace

DirectLanLoadedResponse DirectLanPinnedHTTPSDataLoader::responseData(const DirectLanURLRequest& request, const Bytes& body,
                                                                     const DirectLanServerTrustPolicy& serverTrustPolicy) {
  const Target target = targetOf(request.url);
  // Zero, negative, infinite and NaN timeouts become 60 s, and larger ones are capped at a day,
  // which also keeps the conversion to whole milliseconds in range: 0.25 becomes 250 ms, 200 000 s
  // becomes 86 400 s.
  const double seconds = std::isfinite(request.timeoutInterval) && request.timeoutInterval > 0
                             ? std::min(request.timeoutInterval, 86'400.0)
                             : 60.0;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  const auto tls = DirectLanPinnedTLSConnection::open(target.host, target.port, serverTrustPolicy, deadline, request.stopToken);

  // POST and PUT always state their length, an empty body included; other bodiless methods send none.
  const bool sendsBody = !body.empty() || request.httpMethod == "POST" || request.httpMethod == "PUT";
  // The last argument must stay false: with keep-alive the peer could hold the connection open
  // after answering, and readUntilClosed would wait until the deadline.
  const Bytes wire = makeHTTPRequestData(request, target.hostForHeader, sendsBody ? std::optional<Bytes>(body) : std::nullopt,
                                         false);
  tls->sendAll(ByteView(wire), deadline, request.stopToken);
  const std::string received = readUntilClosed(*tls, deadline, request.stopToken);
  return parseHTTPResponse(ByteView(reinterpret_cast<const std::uint8_t*>(received.data()), received.size()), request.url);
}

DirectLanLoadedResponse DirectLanPinnedHTTPSDataLoader::parseHTTPResponse(ByteView received, const std::string& url) {
  std::string_view rest(reinterpret_cast<const char*>(received.data()), received.size());
  for (;;) {
    // The head is cut before its blank line, so its last line has no line break of its own. That
    // is why npos below means "last line" and not an error.
    const auto headEnd = rest.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) refused();
    std::string_view head = rest.substr(0, headEnd);
    rest.remove_prefix(headEnd + 4);

    const auto lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    head = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    std::vector<std::string_view> parts;
    // Splits the status line into at most three parts, skipping runs of spaces; the third takes
    // the rest. "HTTP/1.1 404 Not Found" gives "HTTP/1.1", "404" and "Not Found". A missing reason
    // phrase is accepted, a missing status is not.
    while (parts.size() < 3) {
      while (!statusLine.empty() && statusLine.front() == ' ') statusLine.remove_prefix(1);
      if (statusLine.empty()) break;
      const auto space = parts.size() == 2 ? std::string_view::npos : statusLine.find(' ');
      parts.push_back(statusLine.substr(0, space));
      statusLine = space == std::string_view::npos ? std::string_view() : statusLine.substr(space);
    }
    if (parts.size() < 2) refused();
    int status = 0;
    const auto [statusEnd, error] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), status);
    if (error != std::errc() || statusEnd != parts[1].data() + parts[1].size()) refused();

    // Built anew for each head, so the fields of an interim answer do not carry over into the
    // final one.
    DirectLanLoadedResponse loaded;
    loaded.response.url = url;
    loaded.response.statusCode = status;
    while (!head.empty()) {
      const auto end = head.find("\r\n");
      const std::string_view line = head.substr(0, end);
      head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
      const auto colon = line.find(':');
      // A line without a colon is skipped and does not fail the answer.
      if (colon == std::string_view::npos) continue;
      const std::string name(trimmedHeaderBlanks(line.substr(0, colon)));
      // The last field of a name wins, whatever its case: "X-A: 1" followed by "x-a: 2" leaves one
      // entry, "x-a" with "2".
      std::erase_if(loaded.response.headers, [&](const auto& field) { return equalsIgnoringCase(field.first, name); });
      loaded.response.headers.emplace_back(name, std::string(trimmedHeaderBlanks(line.substr(colon + 1))));
    }
    // An interim head (100 Continue, 103 Early Hints) is followed by the real one.
    if (status >= 100 && status < 200) continue;

    const auto encoding = loaded.response.value("Transfer-Encoding");
    if (encoding && equalsIgnoringCase(trimmedHeaderBlanks(*encoding), "chunked")) {
      loaded.body = dechunked(rest);
    } else {
      loaded.body.assign(rest.begin(), rest.end());
    }
    return loaded;
  }
}

// An absent body and an empty one differ: the first sends no Content-Length, the second sends
// "Content-Length: 0".
Bytes DirectLanPinnedHTTPSDataLoader::makeHTTPRequestData(const DirectLanURLRequest& request, const std::string& host,
                                                          const std::optional<Bytes>& body, bool keepAlive) {
  const std::string head =
      makeHTTPRequestHead(request, host, body ? std::optional<std::size_t>(body->size()) : std::nullopt, keepAlive);
  Bytes bytes;
  bytes.reserve(head.size() + (body ? body->size() : 0));
  bytes.assign(head.begin(), head.end());
  if (body) bytes.insert(bytes.end(), body->begin(), body->end());
  return bytes;
}

// Needs the body's size but not its bytes, so a caller can send a large body separately after the
// head.
std::string DirectLanPinnedHTTPSDataLoader::makeHTTPRequestHead(const DirectLanURLRequest& request,
                                                                const std::string& host,
                                                                std::optional<std::size_t> bodyBytes, bool keepAlive) {
  const auto url = URLComponents::parse(request.url);
  if (!url || !url->host) throw URLError(URLErrorCode::badURL, "Not a URL with a host: " + request.url);
  // Only the fields are needed: copying the request whole would copy its body too.
  DirectLanURLRequest head;
  head.headers = request.headers;
  // These are set after the caller's fields are copied, because Host and Connection must match the
  // connection in use. Accept keeps the caller's value when there is one.
  head.setValue("Host", hostHeader(*url, host));
  head.setValue("Connection", keepAlive ? "keep-alive" : "close");
  head.setValue("Accept", request.value("Accept").value_or("*/*"));
  if (bodyBytes) {
    head.setValue("Content-Length", std::to_string(*bodyBytes));
  } else {
    // A length left over from the caller would make the peer wait for a body that does not come.
    std::erase_if(head.headers, [](const auto& field) { return equalsIgnoringCase(field.first, "Content-Length"); });
  }
  // Sorting by lowercased name makes the head independent of the order in which fields were set;
  // the stable sort keeps equal names in their given order.
  std::stable_sort(head.headers.begin(), head.headers.end(), [](const auto& left, const auto& right) {
    return UnicodeText::lowercased(left.first) < UnicodeText::lowercased(right.first);
  });

  // The request line needs a path, so a URL with none and the query "x=1" gives "/?x=1". An empty
  // query adds no question mark.
  std::string target = url->percentEncodedPath.empty() ? "/" : url->percentEncodedPath;
  if (url->percentEncodedQuery && !url->percentEncodedQuery->empty()) target += "?" + *url->percentEncodedQuery;
  std::string text = (request.httpMethod.empty() ? std::string("GET") : request.httpMethod) + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : head.headers) {
    // A line break in a name or value would end the field early, and the peer would read the
    // remainder as a further header or as the end of the head.
    if ((name + value).find_first_of("\r\n") != std::string::npos) {
      throw URLError(URLErrorCode::badURL, "A request header holds a line break: " + name);
    }
    text += name + ": " + value + "\r\n";
  }
  text += "\r\n";
  return text;
}

// Leaves out the scheme's default port and writes others without leading zeros: for https, "443"
// and "0443" give the bare host, "8443" gives host:8443.
std::string DirectLanPinnedHTTPSDataLoader::hostHeader(const URLComponents& url, const std::string& host) {
  const std::string defaultPort = UnicodeText::lowercased(url.scheme) == "https" ? "443" : "80";
  if (!url.port || url.port->empty()) return host;
  std::string_view port = *url.port;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  return port == defaultPort ? host : host + ":" + std::string(port);
}

DirectLanDataLoader DirectLanPinnedHTTPSDataLoader::make(const DirectLanServerTrustPolicy& serverTrustPolicy) {
  // The policy is captured by value, so the loader can outlive the reference passed to make().
  return [serverTrustPolicy](const DirectLanURLRequest& request) {
    return responseData(request, request.httpBody, serverTrustPolicy);
  };
}

}  // namespace kestrova
