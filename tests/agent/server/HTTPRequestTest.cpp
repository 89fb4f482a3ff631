/*
 * Feeds literal request heads and query strings to HTTPRequest and checks what it makes of the
 * request line, headers, query and body length. No socket or shared state is involved, so the
 * tests can run in any order. The tables send each row through the same checks and print the input
 * when one fails. In the length checks, -1 means a refused length, distinct from 0 for a head that
 * declares none.
 */
#include "agent/server/HTTPRequest.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrova {
namespace http_request_test {

using Map = std::map<std::string, std::string>;

TEST(HTTPRequestParsing, ReadsTheRequestLineAndHeadersAsSent) {
  // Names are lowercased and blanks around names and values trimmed; a line without a colon is
  // dropped, and the last line needs no line break.
  const auto request = HTTPRequest::parse(
      "get /x/y?a=1 HTTP/1.1\r\nContent-Length: 5\r\n  X-Name \t:  spaced value \r\nno colon here\r\ncontent-length:7");
  EXPECT_EQ(request.method, "get");
  EXPECT_EQ(request.rawPath, "/x/y?a=1");
  EXPECT_EQ(request.path, "/x/y");
  EXPECT_EQ(request.queryParameters, (Map{{"a", "1"}}));
  EXPECT_EQ(request.headers, (Map{{"content-length", "7"}, {"x-name", "spaced value"}}));
  // The later line is kept, but two lengths that disagree frame no body.
  EXPECT_EQ(request.contentLength(), -1);
}

TEST(HTTPRequestParsing, LeavesTheLineEmptyWhenItHasFewerThanTwoWords) {
  // A lone "GET" leaves even the method empty, and an empty first line is not skipped in favour of
  // the next one.
  for (const char* head : {"", "GET", "   GET   ", "\r\nHost: x"}) {
    const auto request = HTTPRequest::parse(head);
    EXPECT_TRUE(request.method.empty() && request.rawPath.empty() && request.path.empty()) << head;
    EXPECT_TRUE(request.queryParameters.empty());
  }
  const auto spaced = HTTPRequest::parse("  POST   /a?   HTTP/1.0 extra");
  EXPECT_EQ(spaced.method, "POST");
  EXPECT_EQ(spaced.path, "/a");
  EXPECT_TRUE(spaced.queryParameters.empty());
}

TEST(HTTPRequestParsing, DecodesQueryParameters) {
  struct Case {
    const char* query;
    Map expected;
  };
  // A plus becomes a space only if its whole key or value decodes: "au+lait" gains a space,
  // "%ZZ+d" stays as sent. Pairs with an empty key are dropped, and the last duplicate wins.
  const Case cases[] = {
      {"a=1&a=2&b&=3&c=%ZZ+d", {{"a", "2"}, {"b", ""}, {"c", "%ZZ+d"}}},
      {"name=caf%C3%A9+au+lait", {{"name", "café au lait"}}},
      {"k%20ey=v%3Dw", {{"k ey", "v=w"}}},
      {"bad=%FF%FE", {{"bad", "%FF%FE"}}},  // decodes, but not to UTF-8: kept as sent
      {"cut=%4", {{"cut", "%4"}}},
      {"plus+key=x", {{"plus key", "x"}}},
      {"pct%zz+key=x", {{"pct%zz+key", "x"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"&&", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(HTTPRequest::parseQueryParameters(c.query), c.expected) << c.query;
}

TEST(HTTPRequestParsing, TrustsOnlyAPlainDecimalContentLength) {
  struct Case {
    std::vector<const char*> lines;  // Content-Length values, one header line each
    std::int64_t expected;           // -1: refused
  };
  // Repeated lines must all agree: 6, 5, 6 is refused though its first and last match. One above
  // INT64_MAX is refused, not wrapped.
  const Case cases[] = {
      {{}, 0},
      {{"42"}, 42},
      {{"0042"}, 42},
      {{""}, -1},
      {{"+42"}, -1},
      {{"-1"}, -1},
      {{"abc"}, -1},
      {{"12abc"}, -1},
      {{"1.5"}, -1},
      {{"5, 5"}, -1},
      {{"0x10"}, -1},
      {{"9223372036854775807"}, INT64_MAX},
      {{"9223372036854775808"}, -1},
      {{"5", "5"}, 5},
      {{"5", "6"}, -1},
      {{"6", "5", "6"}, -1},
  };
  for (const auto& c : cases) {
    std::string head = "POST / HTTP/1.1";
    // Brackets tell an empty value, shown as [], from no header at all.
    std::string shown;
    for (const char* line : c.lines) {
      head += std::string("\r\nContent-Length: ") + line;
      shown += std::string("[") + line + "]";
    }
    const auto request = HTTPRequest::parse(head);
    EXPECT_EQ(request.contentLength(), c.expected) << shown;
    // With no header the optional still holds a value, so has_value() does not prove that a length
    // was sent.
    EXPECT_EQ(request.declaredContentLength().has_value(), c.expected >= 0) << shown;
  }
}

TEST(HTTPRequestParsing, NoticesATransferCodingByAnyCase) {
  EXPECT_FALSE(HTTPRequest::parse("POST / HTTP/1.1\r\nContent-Length: 3").hasTransferCoding());
  EXPECT_TRUE(HTTPRequest::parse("POST / HTTP/1.1\r\nTransfer-Encoding: chunked").hasTransferCoding());
  // A list of codings counts just as a single one does.
  EXPECT_TRUE(HTTPRequest::parse("POST / HTTP/1.1\r\ntransfer-ENCODING: gzip, chunked").hasTransferCoding());
}

}  // namespace http_request_test
}  // namespace kestrova
