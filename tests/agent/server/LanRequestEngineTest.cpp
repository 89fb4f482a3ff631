/*
 * Drives the request engine through whole requests and checks the bytes it answers, what reaches
 * the router and whether the connection may be kept. exchange runs the engine on a thread behind a
 * real socket pair, while serveScripted and serveLogged feed it prepared reads on a fake clock, so
 * deadlines pass without waiting. A request normally has to pass head parsing, the router's gate,
 * the route's own refusal and the size limits before its body is taken. Settings and the stub
 * router are shared by the helpers, so a test sets them before a call and clears recorded requests
 * between calls.
 */
#include "agent/server/LanRequestEngine.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sys/ioctl.h>

#include <thread>

#include "agent/server/HTTPBodyReader.h"
#include "agent/server/LanFileAPIServerError.h"
#include "agent/server/LanResponseWriter.h"
#include "agent/server/LanSocketConnectionIO.h"
#include "agent/v3/V3TransportGateRules.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "agent/server/LanServerTestSupport.h"
#include "support/TemporaryFolder.h"
#include "support/Eventually.h"

namespace kestrova {
namespace lan_request_engine_test {

// Bytes waiting in the socket's receive buffer. A failed ioctl gives -1, so it cannot be taken for
// an emptied buffer.
int unreadBytes(int fd) {
  int count = 0;
  return ::ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

using testing::ScriptedConnectionIO;
using testing::SocketPair;
using testing::StubRouter;
using namespace std::chrono_literals;

class RequestEngine : public ::testing::Test {
 protected:
  // Serves one request from the server end of a socket pair while the test writes `clientSends` and
  // half-closes; gives back everything the server answered.
  std::string exchange(const std::vector<std::string>& clientSends, bool closeAfter = true) {
    SocketPair pair;
    LanRequestEngine engine(settings, router, nullptr, nullptr, clock);
    std::thread server([&] {
      LanSocketConnectionIO io(pair.server);
      // Written on the server thread, so a test may read it only after the join below. The
      // shutdown that follows ends the stream, which lets receiveAll on the client side finish.
      keepAlive = engine.serve(io);
      ::shutdown(pair.server, SHUT_WR);
    });
    for (std::size_t index = 0; index < clientSends.size(); ++index) {
      // Once the server has taken every byte sent so far, the next piece arrives as a read of its own.
      if (index > 0) {
        EXPECT_TRUE(testing::eventually([&] { return unreadBytes(pair.server) == 0; })) << index;
      }
      pair.send(clientSends[index]);
    }
    // To the engine this is the end of input, which is how a body shorter than declared comes to
    // light. With closeAfter false the client leaves its side open while it waits.
    if (closeAfter) pair.closeClientWrite();
    auto answer = pair.receiveAll();
    // The thread uses pair, engine, router and keepAlive by reference, so it has to end before
    // they are read or go out of scope.
    server.join();
    return answer;
  }

  // Runs on the calling thread. Each step is the bytes of one arrival and, where given, the time
  // that passes on fakeClock for it; once the steps run out the engine gets nothing more.
  std::string serveScripted(std::vector<ScriptedConnectionIO::Step> steps, bool secure = false) {
    ScriptedConnectionIO io(fakeClock, std::move(steps));
    io.secure = secure;
    LanRequestEngine engine(settings, router, nullptr, nullptr, fakeClock);
    keepAlive = engine.serve(io);
    return io.written();
  }

  // Serves one request through an engine with a request log and a server log, keeping both.
  std::string serveLogged(const std::string& request) {
    ScriptedConnectionIO io(fakeClock, {{request}});
    LanRequestEngine engine(settings, router, nullptr, &requestLog, fakeClock,
                            [this](std::string_view key, std::string_view message) {
                              serverLog.emplace_back(std::string(key), std::string(message));
                            });
    engine.serve(io);
    return io.written();
  }
  std::vector<std::string> requestLogLines() const {
    std::ifstream stream(requestLog.file());
    std::vector<std::string> lines;
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
  }

  LanRequestEngine::Settings settings;
  StubRouter router;
  SystemClock clock;
  FakeClock fakeClock;
  // Starts true so that a false seen afterwards was set by serve.
  bool keepAlive = true;
  testing::TemporaryFolder folder;
  LanRequestLog requestLog{folder / "requests.jsonl", 5242880};
  std::vector<std::pair<std::string, std::string>> serverLog;
};

// The whole answer, not just its status: comparing with it also shows that the connection is
// closed and that nothing follows.
const std::string badRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";

TEST_F(RequestEngine, ParsesAHeadSplitAcrossReadsWithTheTerminatorStraddlingThem) {
  // The cuts fall inside the version and between the last CR and LF. The third read holds a single
  // byte, so the end of the head is found only by searching across what was collected earlier.
  const auto answer = exchange({"GET /kestrova/v1/status?since=4 HT", "TP/1.1\r\nHost: mac\r\n\r", "\n"});
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nhello\n");
  ASSERT_EQ(router.seen.size(), 1u);
  EXPECT_EQ(router.seen[0].path, "/kestrova/v1/status");
  EXPECT_EQ(router.seen[0].headers.at("host"), "mac");
  EXPECT_FALSE(keepAlive);
}

TEST_F(RequestEngine, AcceptsAHeadWhoseTerminatorArrivesInTheReadThatCrossesTheCap) {
  // 70 000 bytes: the buffer passes 65 536 in the read that also brings the terminator.
  const std::string head = "GET /big HTTP/1.1\r\nX-Fill: " + std::string(70000 - 31, 'a') + "\r\n\r\n";
  ASSERT_EQ(head.size(), 70000u);
  // The first step ends exactly at 65 536 bytes, which is not yet past the cap, so the engine
  // reads on; the remaining 4 464 bytes bring the terminator.
  const auto answer = serveScripted({{head.substr(0, 65536)}, {head.substr(65536)}});
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 80);
  ASSERT_EQ(router.seen.size(), 1u);
  EXPECT_EQ(router.seen[0].path, "/big");
}

TEST_F(RequestEngine, RefusesAHeadThatNeverEnds) {
  // Five reads of 16 KiB pass the cap without a terminator; the sixth is never asked for.
  ScriptedConnectionIO io(fakeClock, {{std::string(6 * 16384, 'a')}});
  LanRequestEngine engine(settings, router, nullptr, nullptr, fakeClock);
  EXPECT_FALSE(engine.serve(io));
  EXPECT_EQ(io.written(), badRequest);
  // Four reads give 65 536 bytes, exactly the cap, and one more is allowed. The fifth makes 81
  // 920, and the head is given up with 16 384 bytes still waiting.
  EXPECT_EQ(io.reads, 5);
  EXPECT_TRUE(router.seen.empty());
}

TEST_F(RequestEngine, EndsTheHeadTenSecondsAfterItsFirstBytes) {
  // Bytes keep coming, a few at a time; the deadline is tested before each further read.
  EXPECT_EQ(serveScripted({{"GET / HTTP/1.1\r\n"}, {"A: 1\r\n", 6s}, {"B: 2\r\n", 3999ms}, {"\r\n", 2ms}}), badRequest);
  EXPECT_TRUE(router.seen.empty());

  // Just inside the deadline the same request is served.
  EXPECT_TRUE(serveScripted({{"GET / HTTP/1.1\r\n"}, {"A: 1\r\n", 6s}, {"B: 2\r\n", 3998ms}, {"\r\n", 1ms}})
                  .starts_with("HTTP/1.1 200 OK"));
}

TEST_F(RequestEngine, RefusesHeadsThatCannotBeRead) {
  // A head that stops without its blank line gets the same answer as one that cannot be parsed,
  // and so does a connection that brought nothing.
  const std::vector<std::vector<ScriptedConnectionIO::Step>> cases = {
      {},                                           // peer closed before sending anything
      {{"GET / HTTP/1.1\r\n"}},                     // peer stopped or the read timed out
      {{"GET /\xff HTTP/1.1\r\n\r\n"}},             // not UTF-8
      {{"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"}},
  };
  for (const auto& steps : cases) EXPECT_EQ(serveScripted(steps), badRequest);
  EXPECT_TRUE(router.seen.empty());
}

TEST_F(RequestEngine, RefusesAMalformedHeadAndClosesBeforeAnyCredentialCheck) {
  router.authorize = false;  // a head the parser let through would be answered 401
  using namespace std::string_literals;
  // The s suffix keeps the heads with a NUL whole: as plain literals they would end at it. Some
  // literals are split after a hex escape because a following a or b would be read as another hex
  // digit.
  const std::string heads[] = {
      "GET /x HTTP/1.1\r\nX-Note: a\nb\r\n\r\n",      // a bare LF, CR or NUL in a value
      "GET /x HTTP/1.1\r\nX-Note: a\rb\r\n\r\n",
      "GET /x HTTP/1.1\r\nX-Note: a\0b\r\n\r\n"s,
      "GET /x HTTP/1.1\r\nX-Note: ab\n\r\n\r\n",      // ... at its end, where trimming could hide it
      "GET /x HTTP/1.1\r\nX-Note: \rab\r\n\r\n",
      "GET /x HTTP/1.1\r\nX-Note: ab\0\r\n\r\n"s,
      "GET /x HTTP/1.1\r\nX-Note: a\x01" "b\r\n\r\n",  // any other control byte but tab, and DEL
      "GET /x HTTP/1.1\r\nX-Note: a\x1f\r\n\r\n",
      "GET /x HTTP/1.1\r\nX-Note: a\x1b[31m\r\n\r\n",
      "GET /x HTTP/1.1\r\nX-Note: a\x7f\r\n\r\n",
      "GET /x HTTP/1.1\r\nX-Note: \x0b" "ab\r\n\r\n",
      "POST /x HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello",  // whitespace before the colon
      "POST /x HTTP/1.1\r\nContent-Length\t: 5\r\n\r\nhello",
      "GET /x HTTP/1.1\r\nHost mac\r\n\r\n",                   // a line without a colon
      "GET /x HTTP/1.1\r\nHost: mac\r\n folded\r\n\r\n",        // a folded line
      "GET /x HTTP/1.1\r\n : no name\r\n\r\n",
      "GET /x HTTP/1.1\r\n: no name\r\n\r\n",
      "GET /\r\n\r\n",                                             // not method SP target SP version
      "GET / HTTP/2.0\r\n\r\n",
      "GET / http/1.1\r\n\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
      "GET  /x HTTP/1.1\r\n\r\n",
      "GET /x  HTTP/1.1\r\n\r\n",
      " GET /x HTTP/1.1\r\n\r\n",
      "GET /x HTTP/1.1 \r\n\r\n",
      "GET /x\tHTTP/1.1\r\n\r\n",
      "GET /x HTTP/1.10\r\n\r\n",
      "GE(T /x HTTP/1.1\r\n\r\n",
      "GET /kestrova/local/overview HTTP\r\n\r\n",  // an open route is no exception
  };
  for (const std::string& head : heads) {
    router.authorizationCalls = 0;
    EXPECT_EQ(serveScripted({{head}}, true), badRequest) << head;
    EXPECT_FALSE(keepAlive) << head;
    EXPECT_EQ(router.authorizationCalls, 0) << head;
  }
  EXPECT_TRUE(router.seen.empty());
  // Well-formed heads, HTTP/1.0 and an empty value among them, go on to the gate.
  for (const char* head : {"GET /x HTTP/1.0\r\n\r\n", "GET /x?a=b%20c HTTP/1.1\r\nX-Empty:\r\nHost:mac\r\n\r\n",
                           "GET /x HTTP/1.1\r\nX-Tab:\ta\tb\r\nX-Text: caf\xc3\xa9 ~\r\n\r\n"}) {
    // A 401 means the parser let the head through to the gate. Tabs inside a value, UTF-8 text
    // beyond ASCII and a missing space after the colon are all accepted.
    EXPECT_TRUE(serveScripted({{head}}).starts_with("HTTP/1.1 401 Unauthorized\r\n")) << head;
  }
}

TEST_F(RequestEngine, RefusesABodyItCannotFrame) {
  struct Case {
    std::string head;
    std::string statusLine;
  };
  // Two different lengths leave the end of the body open, so the request is refused.
  // Transfer-Encoding gives 501 even beside a Content-Length: the length is not used as a
  // fallback.
  const Case cases[] = {
      {"POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /x HTTP/1.1\r\nContent-Length: +3\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
      {"POST /x HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
  };
  for (const auto& c : cases) {
    router.seen.clear();
    // A chunked body and a request behind it: neither may be read as the next request.
    const auto answer = serveScripted({{c.head + "3\r\nabc\r\n0\r\n\r\nGET /next HTTP/1.1\r\n\r\n"}});
    EXPECT_TRUE(answer.starts_with(c.statusLine)) << c.head << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.head;
    // The search starts at 1 to step over the answer's own status line; a hit after that would be
    // a second answer, given to the request that follows the body.
    EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << "one answer only: " << c.head;
    EXPECT_TRUE(router.seen.empty()) << c.head;
  }
  // Two lines that agree frame the body as one would.
  const auto agreed = serveScripted({{"POST /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc"}});
  EXPECT_TRUE(agreed.starts_with("HTTP/1.1 200 OK")) << agreed;
  ASSERT_EQ(router.seen.size(), 1u);
  EXPECT_EQ(std::string(router.seen[0].body.begin(), router.seen[0].body.end()), "abc");
}

TEST_F(RequestEngine, RefusesOversizedBodiesBeforeReadingAnyBodyByte) {
  struct Case {
    std::string head;
    std::string answer;
  };
  // With this token the upload in the second case counts as one that may stream, and the limit
  // still applies before the handler is called.
  settings.token = "secret";
  const Case cases[] = {
      {"POST /kestrova/v1/status HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 35\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
       "request body exceeds 1048576 bytes\n"},
      {"PUT /kestrova/v1/files/a/content/uploads/u/chunks HTTP/1.1\r\nAuthorization: Bearer secret\r\n"
       "Content-Length: 67108865\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 59\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
       "request body exceeds the per-chunk limit of 67108864 bytes\n"},
  };
  for (const auto& c : cases) {
    // The client sends the head only and waits: the answer must come without a single body byte.
    SocketPair pair;
    LanRequestEngine engine(settings, router, nullptr, nullptr, clock);
    std::thread server([&] {
      LanSocketConnectionIO io(pair.server);
      engine.serve(io);
      ::shutdown(pair.server, SHUT_WR);
    });
    pair.send(c.head);
    // The client's side stays open, so an engine that waited for the body would run into its
    // deadline and answer 400, not 413.
    EXPECT_EQ(pair.receiveAll(), c.answer);
    server.join();
  }
  EXPECT_TRUE(router.seen.empty());
}

TEST_F(RequestEngine, AnswersWhatTheRouteRefusesOrCannotTakeWithoutReadingTheBody) {
  settings.token = "secret";
  // With the index attached the V3 chunk route counts as an upload and gets the per-chunk text.
  router.indexAttached = true;
  // Asked once the head is known and before the body is read; nullopt lets the request go on.
  router.refuseBeforeBody = [](const HTTPRequest& request) -> std::optional<HTTPResponse> {
    if (request.path.starts_with("/retired")) return HTTPResponse::text(426, "Upgrade Required", "update the Kestrova app");
    return std::nullopt;
  };
  const std::int64_t sealedChunk = V3TransportGateRules::maxSealedChunkBodyBytes;
  const auto tooLarge = [](std::int64_t limit, bool perChunk) {
    const std::string text = perChunk ? "request body exceeds the per-chunk limit of " + std::to_string(limit) + " bytes\n"
                                      : "request body exceeds " + std::to_string(limit) + " bytes\n";
    return "HTTP/1.1 413 Payload Too Large\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + text;
  };
  struct Case {
    std::string head;
    std::string answer;
  };
  // 62 914 560 bytes would fit the 64 MiB chunk limit of V1 but not the sealed V3 one. 1 048 577
  // and 16 385 are one byte above their limits. The retired route declares 64 MiB and still gets
  // its 426, which shows that the refusal is asked for before the size is judged.
  const Case cases[] = {
      // A V3 chunk may only be as large as its sealed envelope, sealed or not.
      {"POST /kestrova/v3/upload-chunk HTTP/1.1\r\nX-Kestrova-Transport: direct-v1\r\nContent-Length: " +
           std::to_string(sealedChunk + 1) + "\r\n\r\n",
       tooLarge(sealedChunk, true)},
      {"POST /kestrova/v3/upload-chunk HTTP/1.1\r\nContent-Length: 62914560\r\n\r\n", tooLarge(sealedChunk, true)},
      {"POST /kestrova/v3/list HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", tooLarge(1048576, false)},
      // A pairing request is small, and anyone may send one: a larger one is never read.
      {"POST /kestrova/v2/pair HTTP/1.1\r\nContent-Length: 16385\r\n\r\n", tooLarge(16384, false)},
      {"PUT /kestrova/v1/files/a/content/uploads/u/chunks HTTP/1.1\r\nX-Kestrova-Transport: direct-v1\r\n"
       "Content-Length: 67108865\r\n\r\n",
       tooLarge(67108864, true)},
      // The route's own refusal comes before its limit and before its body.
      {"POST /retired HTTP/1.1\r\nContent-Length: 67108864\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required\r\nContent-Length: 23\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
       "update the Kestrova app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head.substr(0, 40));
    // The body follows the head at once; only the head's read may be made.
    ScriptedConnectionIO io(fakeClock, {{c.head}, {std::string(1 << 20, 'b')}});
    LanRequestEngine engine(settings, router, nullptr, nullptr, fakeClock);
    EXPECT_FALSE(engine.serve(io));
    EXPECT_EQ(io.written(), c.answer);
    EXPECT_EQ(io.reads, 1);
  }
  EXPECT_TRUE(router.seen.empty());

  // Within its limit a sealed V3 chunk is read whole and handed on.
  const std::string body(700000, 's');
  const auto answer = serveScripted({{"POST /kestrova/v3/upload-chunk HTTP/1.1\r\nContent-Length: 700000\r\n\r\n"},
                                     {body}});
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer.substr(0, 80);
  ASSERT_EQ(router.seen.size(), 1u);
  EXPECT_EQ(router.seen[0].body.size(), body.size());
}

TEST_F(RequestEngine, StreamsALargeUploadChunkToItsHandler) {
  settings.token = "secret";
  std::int64_t streamed = 0;
  router.handler = [&](HTTPRequest& request) {
    // An empty body together with a reader is the sign of a streamed request: the handler pulls
    // the bytes itself, here up to 1 MiB at a time, until read gives nothing.
    EXPECT_TRUE(request.body.empty());
    EXPECT_NE(request.bodyReader, nullptr);
    while (auto bytes = request.bodyReader->read(1 << 20)) streamed += static_cast<std::int64_t>(bytes->size());
    return HTTPResponse::text(200, "OK", "");
  };
  const std::string head = "PUT /kestrova/v1/files/a/content/uploads/u/chunks HTTP/1.1\r\nAuthorization: Bearer secret\r\n"
                           "Content-Length: 3000000\r\n\r\n";
  // 3 000 000 bytes is above the general 1 MiB limit; the upload route is what lets it through.
  const auto answer = exchange({head + std::string(3'000'000, 'z')});
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_EQ(streamed, 3'000'000);

  // A wrong token means the body is read by the engine and handed over whole.
  router.handler = nullptr;
  // The stub's gate does not look at the token, so the request still gets a 200. The engine's own
  // comparison with settings.token decides only whether the body streams.
  const auto refused = exchange({"PUT /kestrova/v1/files/a/content HTTP/1.1\r\nAuthorization: Bearer guess\r\n"
                                 "Content-Length: 5\r\n\r\nabcde"});
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(textOf(router.seen.back().body), "abcde");
}

TEST_F(RequestEngine, DecidesWhichBodiesStream) {
  settings.token = "secret";
  const std::string chunks = "/kestrova/v1/files/a/content/uploads/u/chunks";
  struct Case {
    std::string head;
    bool hasRegistry;
    bool allowsBearer;
    bool requiresEncryption;
    bool streams;
  };
  // The first row streams. The others each bring in one thing that stops it: no body, another
  // method, the direct transport, a registry that does not allow bearer tokens, an X-Kestrova-Auth
  // header beside the token, required encryption, or a path that takes no upload. With a registry
  // that does allow bearer tokens the body streams again.
  const Case cases[] = {
      {"PUT " + chunks + " HTTP/1.1\r\nAuthorization: Bearer secret\r\nContent-Length: 4\r\n", false, false, false, true},
      {"PUT " + chunks + " HTTP/1.1\r\nAuthorization: Bearer secret\r\nContent-Length: 0\r\n", false, false, false, false},
      {"POST " + chunks + " HTTP/1.1\r\nAuthorization: Bearer secret\r\nContent-Length: 4\r\n", false, false, false, false},
      {"PUT " + chunks + " HTTP/1.1\r\nAuthorization: Bearer secret\r\nContent-Length: 4\r\nX-Kestrova-Transport: direct-v1\r\n",
       false, false, false, false},
      {"PUT " + chunks + " HTTP/1.1\r\nAuthorization: Bearer secret\r\nContent-Length: 4\r\n", true, false, false, false},
      {"PUT " + chunks + " HTTP/1.1\r\nAuthorization: Bearer secret\r\nContent-Length: 4\r\n", true, true, false, true},
      {"PUT " + chunks + " HTTP/1.1\r\nAuthorization: Bearer secret\r\nContent-Length: 4\r\nX-Kestrova-Auth: x\r\n", true, true,
       false, false},
      {"PUT " + chunks + " HTTP/1.1\r\nAuthorization: Bearer secret\r\nContent-Length: 4\r\n", false, false, true, false},
      {"PUT /kestrova/v1/status HTTP/1.1\r\nAuthorization: Bearer secret\r\nContent-Length: 4\r\n", false, false, false, false},
  };
  for (const auto& c : cases) {
    LanRequestEngine::Settings caseSettings = settings;
    caseSettings.hasDeviceRegistry = c.hasRegistry;
    caseSettings.allowsBearerWithDeviceRegistry = c.allowsBearer;
    caseSettings.requiresEncryptedTransport = c.requiresEncryption;
    LanRequestEngine engine(caseSettings, router, nullptr, nullptr, clock);
    EXPECT_EQ(engine.canStreamRequestBody(HTTPRequest::parse(c.head)), c.streams) << c.head;
  }
}

TEST_F(RequestEngine, TellsUploadRoutesApart) {
  struct Case {
    std::string requestLine;
    bool indexAttached;
    bool upload;
  };
  // The route has to match exactly: a query on the V3 path or a method in lower case makes it no
  // upload. Of the V1 paths, PUT on a file's content and POST on a child's content count, while
  // the folder path and a GET do not.
  const Case cases[] = {
      {"POST /kestrova/v3/upload-chunk HTTP/1.1", true, true},
      {"PUT /kestrova/v3/upload-chunk HTTP/1.1", true, false},
      {"POST /kestrova/v3/upload-chunk?x=1 HTTP/1.1", true, false},
      {"POST /kestrova/v3/list HTTP/1.1", true, false},
      {"PUT /kestrova/v1/files/a/content HTTP/1.1", false, true},
      {"put /kestrova/v1/files/a/content HTTP/1.1", false, false},
      {"POST /kestrova/v1/items/p/children/n/content HTTP/1.1", false, true},
      {"POST /kestrova/v1/items/p/children/n/folder HTTP/1.1", false, false},
      {"GET /kestrova/v1/files/a/content HTTP/1.1", false, false},
  };
  for (const auto& c : cases) {
    router.indexAttached = c.indexAttached;
    LanRequestEngine engine(settings, router, nullptr, nullptr, clock);
    EXPECT_EQ(engine.isUploadRoute(HTTPRequest::parse(c.requestLine)), c.upload) << c.requestLine;
  }
}

TEST_F(RequestEngine, EndsABodyThatMissesItsDeadline) {
  // 65 536 declared bytes give 31 s; the deadline is tested before each read from the connection.
  const std::string head = "POST /x HTTP/1.1\r\nContent-Length: 65536\r\n\r\n";
  const std::string quarter(16384, 'b');
  // Four quarters of 16 384 make the declared length. After the second one 1 s + 31 s = 32 s have
  // passed, so the rest is not taken although it is ready.
  EXPECT_EQ(serveScripted({{head}, {quarter, 1s}, {quarter, 31s}, {quarter + quarter}}), badRequest);
  EXPECT_TRUE(router.seen.empty());

  // 1 s + 29 s = 30 s is inside the limit.
  EXPECT_TRUE(serveScripted({{head}, {quarter, 1s}, {quarter, 29s}, {quarter + quarter}}).starts_with("HTTP/1.1 200 OK"));
}

// A signed body arrives hashed: the signature check reads the hash the engine took as the bytes
// came, run by run, which is the hash of the whole body however it was cut. A V3 chunk's hash may
// still be finishing when the route starts, and is waited for on first use. Other bodies are not
// hashed until someone asks.
TEST_F(RequestEngine, HashesASignedBodyAsItArrives) {
  constexpr const char* itemContent = "/kestrova/v1/items/a/children/b/content";
  constexpr const char* v3Chunk = "/kestrova/v3/upload-chunk";
  // 131 073 bytes cut in three gives pieces of 43 691, each below 65 536, so a run is put together
  // from several reads. Five bytes arrive as 1, 1 and 3, and the empty body as no bytes at all.
  const struct {
    const char* what;
    bool signedRequest;
    std::size_t size;
    const char* path;
  } cases[] = {
      {"signed, many runs", true, 1'300'001, itemContent},
      {"signed, less than a run", true, 5, itemContent},
      {"signed, just the size that wakes the follower", true, 65536, itemContent},
      {"signed, thirds smaller than that", true, 65536 * 2 + 1, itemContent},
      {"signed, empty", true, 0, itemContent},
      {"not signed", false, 1'300'001, itemContent},
      {"V3 chunk, many runs", true, 1'300'001, v3Chunk},
      {"V3 chunk, less than a run", true, 5, v3Chunk},
      {"V3 chunk, thirds smaller than a run", true, 65536 * 2 + 1, v3Chunk},
  };
  router.indexAttached = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body(c.size, '\0');
    // The first term alone repeats every 256 bytes; the second shifts the pattern by one every 2
    // 048. Blocks that were skipped or hashed in the wrong order therefore change the digest.
    for (std::size_t at = 0; at < body.size(); ++at) body[at] = static_cast<char>(at * 31 + (at >> 11));
    std::optional<std::string> digestSeen;
    std::optional<std::size_t> sizeSeen;
    router.handler = [&](HTTPRequest& request) {
      if (request.bodyDigestMemo) {
        // The memo describes one particular buffer, so it must point at the bytes the request
        // holds now and not at an earlier place they were in.
        EXPECT_EQ(request.bodyDigestMemo->data, request.body.data());
        sizeSeen = request.bodyDigestMemo->size;
        digestSeen = request.bodySHA256Hex();
      }
      return HTTPResponse::text(200, "OK", "");
    };
    // The header's presence is what has the engine hash the body; the stub's gate does not verify
    // its value.
    const std::string head = "POST " + std::string(c.path) + " HTTP/1.1\r\n" +
                             std::string(c.signedRequest ? "X-Kestrova-Auth-Signature: c2ln\r\n" : "") +
                             "Content-Length: " + std::to_string(c.size) + "\r\n\r\n";
    const std::size_t third = body.size() / 3;
    // The last piece takes what the division leaves over: 1 300 001 bytes go as 433 333, 433 333
    // and 433 335.
    const auto answer = exchange({head + body.substr(0, third), body.substr(third, third), body.substr(2 * third)});
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    ASSERT_EQ(digestSeen.has_value(), c.signedRequest);
    if (digestSeen) {
      const auto digest = Sha256::hash(body);
      EXPECT_EQ(*digestSeen, Hex::encode(ByteView(digest.data(), digest.size())));
      EXPECT_EQ(sizeSeen, c.size);
    }
  }
}

// "Expect: 100-continue" is answered with the go-ahead once the body is welcome and before it is
// read; never when the body came with the head, when there is none, or when the request is refused.
TEST_F(RequestEngine, GivesTheGoAheadToAClientThatWaitsForIt) {
  constexpr std::string_view goAhead = "HTTP/1.1 100 Continue\r\n\r\n";
  // The first row writes 100-Continue with a capital, so the value is matched without regard to
  // case.
  const struct {
    const char* what;
    std::string head;
    std::string body;
    bool goAheadSent;
    const char* finalStatus;
  } cases[] = {
      {"waits for it", "POST /x HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n", "hello", true, "200"},
      {"no expectation", "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "hello", false, "200"},
      {"no body", "POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", "", false, "200"},
      {"too large", "POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1048577\r\n\r\n", "", false, "413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> sends = {c.head};
    // Sent as a piece of its own: exchange waits until the head has been taken, so the engine
    // meets the expectation with no body byte in hand.
    if (!c.body.empty()) sends.push_back(c.body);
    const auto answer = exchange(sends);
    EXPECT_EQ(answer.starts_with(goAhead), c.goAheadSent) << answer;
    // The go-ahead is an interim answer; the final one follows on the same stream and is checked
    // by itself.
    const std::string rest = c.goAheadSent ? answer.substr(goAhead.size()) : answer;
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 " + std::string(c.finalStatus))) << answer;
    EXPECT_EQ(rest.find("100 Continue"), std::string::npos) << answer;
  }
  // The body already on its way with the head: no go-ahead.
  const auto joined = exchange({"POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello"});
  EXPECT_TRUE(joined.starts_with("HTTP/1.1 200")) << joined;
}

TEST_F(RequestEngine, RefusesABodyThatEndsEarly) {
  EXPECT_EQ(exchange({"POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"}), badRequest);
  EXPECT_TRUE(router.seen.empty());
}

TEST_F(RequestEngine, RefusesUnauthorizedRequestsWithTheirPathsText) {
  router.authorize = false;
  struct Case {
    std::string path;
    bool indexAttached;
    std::string body;
  };
  // The V3 text has no newline, so its length is 12 and not 13, but only while the index is
  // attached; otherwise the path gets the common answer.
  const Case cases[] = {
      {"/kestrova/v1/status", false, "unauthorized\n"},
      {"/kestrova/v3/list", true, "unauthorized"},
      {"/kestrova/v3/list", false, "unauthorized\n"},
  };
  for (const auto& c : cases) {
    router.indexAttached = c.indexAttached;
    // The head declares 3 bytes that no step delivers. A 401 therefore shows that the gate refused
    // before the body was asked for, which would have ended in 400.
    const auto answer = serveScripted({{"POST " + c.path + " HTTP/1.1\r\nContent-Length: 3\r\n\r\n"}});
    EXPECT_EQ(answer, "HTTP/1.1 401 Unauthorized\r\nContent-Length: " + std::to_string(c.body.size()) +
                          "\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + c.body);
  }
  // Local-control and pairing paths skip the gate.
  router.authorizationCalls = 0;
  // router.authorize is still false, so these two reach the router only because the gate is not
  // asked.
  serveScripted({{"GET /kestrova/local/status HTTP/1.1\r\n\r\n"}});
  serveScripted({{"POST /kestrova/v2/pair HTTP/1.1\r\n\r\n"}});
  EXPECT_EQ(router.authorizationCalls, 0);
  EXPECT_EQ(router.seen.size(), 2u);
}

TEST_F(RequestEngine, DrainsBodyBytesTheHandlerLeftUnread) {
  settings.token = "secret";
  router.handler = [](HTTPRequest& request) {
    // Takes at most 2 of the 100 000 bytes and leaves the others to the engine.
    request.bodyReader->read(2);
    return HTTPResponse::text(200, "OK", "partial");
  };
  // The client sends the whole body before it reads: the answer follows the drained rest.
  const auto answer = exchange({"PUT /kestrova/v1/files/a/content HTTP/1.1\r\nAuthorization: Bearer secret\r\n"
                                "Content-Length: 100000\r\n\r\n" + std::string(100000, 'q')}, false);
  // exchange was told not to close the client's side, so the draining has to stop at the declared
  // length and not at the end of input.
  EXPECT_TRUE(answer.ends_with("\r\n\r\npartial")) << answer;
}

TEST_F(RequestEngine, KeepsAliveOnlyOnSecureConnectionsThatAskedAndSentNoMore) {
  struct Case {
    std::string request;
    bool secure;
    bool keepAlive;
  };
  // Only the value 1 asks for it. Bytes behind the request, as in the fourth row, close the
  // connection; in the last row the two extra bytes are the declared body and do not count as
  // more.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nX-Kestrova-Keep-Alive: 1\r\n\r\n", true, true},
      {"GET / HTTP/1.1\r\nX-Kestrova-Keep-Alive: 1\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nX-Kestrova-Keep-Alive: yes\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nX-Kestrova-Keep-Alive: 1\r\n\r\nGET /next HTTP/1.1\r\n\r\n", true, false},
      {"POST / HTTP/1.1\r\nX-Kestrova-Keep-Alive: 1\r\nContent-Length: 2\r\n\r\nok", true, true},
  };
  for (const auto& c : cases) {
    const auto answer = serveScripted({{c.request}}, c.secure);
    EXPECT_EQ(keepAlive, c.keepAlive) << c.request;
    // The answer's header and serve's return value must say the same, or one side would wait on a
    // connection the other has given up.
    EXPECT_NE(answer.find(c.keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n"), std::string::npos);
  }
}

TEST_F(RequestEngine, TellsTheGateAndTheRoutesWhereTheRequestCameFrom) {
  struct Case {
    bool secure;
    bool loopback;
  };
  for (const auto c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    router.gated.clear();
    router.seen.clear();
    ScriptedConnectionIO io(fakeClock, {{"GET /kestrova/v1/status HTTP/1.1\r\n\r\n"}});
    io.secure = c.secure;
    io.loopback = c.loopback;
    LanRequestEngine(settings, router, nullptr, nullptr, fakeClock).serve(io);
    ASSERT_EQ(router.gated.size(), 1u);
    ASSERT_EQ(router.seen.size(), 1u);
    for (const auto* request : {&router.gated.front(), &router.seen.front()}) {
      EXPECT_EQ(request->arrivedOverTLS, c.secure);
      EXPECT_EQ(request->peerIsLoopback, c.loopback);
      // The address is the same in all four rows, so peerIsLoopback comes from the connection's
      // own flag and is not worked out from the address.
      EXPECT_EQ(request->remoteAddress, "192.0.2.7");
    }
  }
}

TEST_F(RequestEngine, AnswersRouterFailuresWithoutDroppingTheConnection) {
  // Busy reads are a passing state, so they give 503 with Retry-After, while the runtime_error
  // below gives a plain 500.
  router.handler = [](HTTPRequest&) -> HTTPResponse { throw LanFileAPIServerError::originReadsBusy("/hung/file"); };
  EXPECT_EQ(serveScripted({{"GET /x HTTP/1.1\r\n\r\n"}}),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nContent-Type: text/plain\r\nRetry-After: 1\r\n"
            "Connection: close\r\n\r\n");
  router.handler = [](HTTPRequest&) -> HTTPResponse { throw std::runtime_error("boom"); };
  EXPECT_TRUE(serveScripted({{"GET /x HTTP/1.1\r\n\r\n"}}).starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
}

TEST_F(RequestEngine, LogsWhatEscapesAHandlerAnswers500AndStillWritesTheRequestLogLine) {
  struct Case {
    const char* name;
    std::function<HTTPResponse(HTTPRequest&)> handler;
    std::string description;
  };
  // The text after the route depends on what was thrown: what() for a standard exception, the
  // server error's own message, and a fixed text for the int, which has nothing to ask.
  const Case cases[] = {
      {"std::exception", [](HTTPRequest&) -> HTTPResponse { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {"server error",
       [](HTTPRequest&) -> HTTPResponse { throw LanFileAPIServerError::originReadTimedOut("/Media/clip.mov", 5); },
       "origin read timed out after 5.0s: /Media/clip.mov"},
      {"not a std::exception", [](HTTPRequest&) -> HTTPResponse { throw 42; }, "unknown error"},
  };
  for (const auto& c : cases) {
    router.handler = c.handler;
    serverLog.clear();
    // Each row must find exactly one line, so the file left by the row before is removed.
    std::filesystem::remove(requestLog.file());

    const auto answer = serveLogged("GET /kestrova/v1/files/a/content?token=secret&since=3 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nContent-Type: text/plain\r\n"
                      "Connection: close\r\n\r\n")
        << c.name;
    // The route without any of its query: neither the token nor the anchor reaches the log.
    EXPECT_EQ(serverLog, (std::vector<std::pair<std::string, std::string>>{
                             {"request-handler-failed",
                              "LAN API request handler failed: GET /kestrova/v1/files/a/content: " + c.description}}))
        << c.name;
    const auto lines = requestLogLines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // The request log keeps since but drops token. The closing quote in the pattern shows that
    // nothing else is left in the query.
    EXPECT_NE(lines[0].find(R"("path":"/kestrova/v1/files/a/content?since=3")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("status":500)"), std::string::npos) << lines[0];
  }

  // Busy origin reads are an answer, not a failure: 503 with its retry hint, and nothing logged.
  router.handler = [](HTTPRequest&) -> HTTPResponse { throw LanFileAPIServerError::originReadsBusy("/hung/file"); };
  serverLog.clear();
  EXPECT_TRUE(serveLogged("GET /x HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_TRUE(serverLog.empty());
}

// A 200 answer of the first `length` bytes of the file at `path`.
HTTPResponse fileAnswer(const std::string& path, std::int64_t length) {
  HTTPResponse response;
  response.fileBody = HTTPFileBody{LanStreamingFileReader::open(path, 0, std::nullopt), length};
  return response;
}

TEST_F(RequestEngine, SendsAHeadAndABodyThatFitsOneSliceInOneWrite) {
  const auto fileOf = [&](const std::string& name, std::size_t size) {
    const auto path = folder / name;
    // The stream is a temporary that closes at the end of this statement, so the content is
    // written out before the handler opens the file.
    std::ofstream(path, std::ios::binary) << std::string(size, 'f');
    return path.string();
  };
  constexpr std::size_t slice = LanResponseWriter::sliceSize;
  struct Case {
    const char* name;
    std::function<HTTPResponse()> answer;
    std::size_t writes;
  };
  // The small rows fit with their head into one slice; slice - 200 leaves room for a head shorter
  // than 200 bytes. The large one takes three writes: the head, a full slice and the single byte
  // left over.
  const Case cases[] = {
      {"text", [] { return HTTPResponse::text(200, "OK", "hello\n"); }, 1},
      {"empty file", [&] { return fileAnswer(fileOf("empty", 0), 0); }, 1},
      {"small file", [&] { return fileAnswer(fileOf("small", 1024), 1024); }, 1},
      {"file that fills a slice with its head", [&] { return fileAnswer(fileOf("full", slice - 200), slice - 200); }, 1},
      // Past one slice the head goes first and the body follows in slices of its own.
      {"large file", [&] { return fileAnswer(fileOf("large", slice + 1), slice + 1); }, 3},
  };
  for (const auto& c : cases) {
    router.handler = [&](HTTPRequest&) { return c.answer(); };
    ScriptedConnectionIO io(fakeClock, {{"GET /kestrova/v1/files/a/content HTTP/1.1\r\n\r\n"}});
    LanRequestEngine engine(settings, router, nullptr, nullptr, fakeClock);
    engine.serve(io);
    EXPECT_EQ(io.writes.size(), c.writes) << c.name;
    ASSERT_FALSE(io.writes.empty()) << c.name;
    EXPECT_TRUE(io.writes[0].starts_with("HTTP/1.1 200 OK\r\n")) << c.name;
    for (const auto& piece : io.writes) EXPECT_LE(piece.size(), slice) << c.name;
  }
}

TEST_F(RequestEngine, LogsAFileAnswerCutShortByAFailedRead) {
  // A folder's descriptor taken as a file's (opening refuses anything but a regular file): reading
  // it fails part way into the answer.
  const auto reader = LanStreamingFileReader::adopt(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                                                    folder.path().string(), std::nullopt);
  // The answer promises 10 bytes; the read fails only after the response has been returned, so the
  // handler itself reports no error.
  router.handler = [&](HTTPRequest&) {
    HTTPResponse response;
    response.fileBody = HTTPFileBody{reader, 10};
    return response;
  };
  const auto answer = serveLogged("GET /kestrova/v1/files/a/content HTTP/1.1\r\n\r\n");
  // The head with its Content-Length of 10 is out by then and cannot be taken back, so the answer
  // just ends there, with no second status line.
  EXPECT_TRUE(answer.ends_with("Content-Length: 10\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n")) << answer;
  ASSERT_EQ(serverLog.size(), 1u);
  EXPECT_EQ(serverLog[0].first, "response-body-read-failed");
  EXPECT_TRUE(serverLog[0].second.starts_with("LAN API file answer cut short: GET /kestrova/v1/files/a/content: read "))
      << serverLog[0].second;
  const auto lines = requestLogLines();
  ASSERT_EQ(lines.size(), 1u);
  // Counts the body bytes that were sent, not the 10 declared.
  EXPECT_NE(lines[0].find(R"("bytes":0)"), std::string::npos) << lines[0];
}

}  // namespace lan_request_engine_test
}  // namespace kestrova
