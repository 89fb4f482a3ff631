// Random-mutation fuzzing of the request-head parser, the query decoder and the engine's head
// reading, seeded from real requests. Deterministic (fixed seed) and bounded, so it runs in the
// ordinary suite under the sanitizers; a crash, a sanitizer report or a broken invariant fails it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "agent/server/HTTPRequest.h"
#include "agent/server/LanRequestEngine.h"
#include "agent/server/LanServerTestSupport.h"

namespace kestrova {
namespace request_head_fuzz_test {

using testing::ScriptedConnectionIO;
using testing::StubRouter;

// Reads the fixtures in binary, so CR LF pairs and bytes that are not text reach the mutations
// unchanged.
std::vector<std::string> seedCorpus() {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(KESTROVA_FIXTURES_DIR) / "http")) {
    std::ifstream stream(entry.path(), std::ios::binary);
    std::ostringstream contents;
    contents << stream.rdbuf();
    seeds.push_back(contents.str());
  }
  return seeds;
}

// Byte flips, insertions of bytes that matter to the parser, deletions, duplications and splices.
std::string mutate(std::string input, const std::vector<std::string>& seeds, std::mt19937& random) {
  // The zero byte is built with a count because a "\0" literal would convert to an empty string.
  // The twenty nines do not fit in 64 bits, "%zz" is no hex escape, and "\xc3" starts a UTF-8
  // sequence that it does not finish.
  static const std::string interesting[] = {"\r\n", "\r\n\r\n", ":", "?", "&", "=", "%", "+", " ", "%zz", "%C3%A9",
                                            "\xff", "\xc3", "Content-Length: ", "-1", "99999999999999999999", std::string(1, '\0'),
                                            "\r\nContent-Length: 1", "\r\nTransfer-Encoding: chunked"};
  const int rounds = 1 + static_cast<int>(random() % 6);
  for (int round = 0; round < rounds; ++round) {
    // The position may equal the size, which insert accepts as the end. Overwriting and erasing
    // need an existing byte, so they wrap it: with 10 bytes, position 10 becomes 0. An earlier
    // round may have emptied the input, hence the checks before each remainder by its size.
    const std::size_t position = input.empty() ? 0 : random() % (input.size() + 1);
    switch (random() % 6) {
      case 0:
        if (!input.empty()) input[position % input.size()] = static_cast<char>(random() % 256);
        break;
      case 1: input.insert(position, interesting[random() % std::size(interesting)]); break;
      case 2:
        if (!input.empty()) input.erase(position % input.size(), 1 + random() % 8);
        break;
      case 3: {
        if (input.empty()) break;
        const std::size_t start = random() % input.size();
        // substr returns a copy, so the input can be inserted into itself; a length past the end
        // is cut short.
        input.insert(position, input.substr(start, 1 + random() % 32));
        break;
      }
      case 4: {
        const auto& other = seeds[random() % seeds.size()];
        // Joins the start of this input to the tail of a seed. The tail may begin at the seed's
        // very end, and then the result is a plain truncation.
        input = input.substr(0, position) + other.substr(std::min(other.size(), static_cast<std::size_t>(random() % (other.size() + 1))));
        break;
      }
      case 5: input.insert(position, std::string(1 + random() % 64, static_cast<char>('a' + random() % 26))); break;
    }
  }
  return input;
}

// An ASSERT here leaves this helper alone, not the test that called it, so a caller that wants to
// stop has to ask HasFatalFailure itself.
void checkParsed(const HTTPRequest& request, const std::string& input) {
  // Without a '?', find gives npos and substr keeps the whole target, so path and rawPath must
  // then be equal.
  ASSERT_EQ(request.path, request.rawPath.substr(0, request.rawPath.find('?'))) << input;
  ASSERT_EQ(request.method.find(' '), std::string::npos);
  ASSERT_EQ(request.rawPath.find(' '), std::string::npos);
  // The request line is taken as a whole or not at all: a method without a target, or the reverse,
  // is a parser error.
  ASSERT_EQ(request.method.empty(), request.rawPath.empty());
  for (const auto& [name, value] : request.headers) {
    for (const char byte : name) ASSERT_FALSE(byte >= 'A' && byte <= 'Z') << name;
    for (const auto& text : {name, value}) {
      // front() and back() are undefined on an empty string, and an empty header value is allowed.
      if (text.empty()) continue;
      for (const char edge : {text.front(), text.back()}) ASSERT_TRUE(edge != ' ' && edge != '\t' && edge != '\r' && edge != '\n');
    }
  }
  for (const auto& [key, value] : request.queryParameters) ASSERT_FALSE(key.empty());
  // -1 is the lowest result allowed here; the engine test below asks for 0 or more from the
  // requests that reached the router.
  ASSERT_GE(request.contentLength(), -1);
}

TEST(RequestHeadFuzz, ParserAndQueryDecoderHoldTheirInvariants) {
  const auto seeds = seedCorpus();
  ASSERT_GE(seeds.size(), 5u);
  std::mt19937 random(20240501);
  for (int iteration = 0; iteration < 30000; ++iteration) {
    const auto input = mutate(seeds[static_cast<std::size_t>(iteration) % seeds.size()], seeds, random);
    // When the mutation destroyed the blank line, find gives npos and the whole input is parsed as
    // the head.
    const auto head = std::string_view(input).substr(0, input.find("\r\n\r\n"));
    checkParsed(HTTPRequest::parse(head), input);
    // Without a '?', npos + 1 wraps round to 0, so the decoder is fed the first 200 bytes of the
    // request instead. A '?' as the last byte gives an empty query.
    const auto query = input.substr(std::min(input.size(), input.find('?') + 1), 200);
    for (const auto& [key, value] : HTTPRequest::parseQueryParameters(query)) ASSERT_FALSE(key.empty()) << query;
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(RequestHeadFuzz, EngineAnswersEveryMutatedRequestOnce) {
  const auto seeds = seedCorpus();
  std::mt19937 random(17);
  StubRouter router;
  router.authorize = false;  // half the traffic is refused at the gate, the rest reaches the router
  FakeClock clock;
  LanRequestEngine::Settings settings;
  settings.token = "3f9a1c";
  LanRequestEngine engine(settings, router, nullptr, nullptr, clock);
  for (int iteration = 0; iteration < 4000; ++iteration) {
    router.authorize = iteration % 2 == 0;
    const auto input = mutate(seeds[static_cast<std::size_t>(iteration) % seeds.size()], seeds, random);
    // Delivered in random pieces, some of them after a pause, to move the head across reads.
    std::vector<ScriptedConnectionIO::Step> steps;
    for (std::size_t offset = 0; offset < input.size();) {
      const std::size_t piece = 1 + random() % 64;
      // Pieces of 1 to 64 bytes can split a CR LF or the blank line between two reads. About a
      // third of them follow a pause of less than four seconds.
      steps.push_back({input.substr(offset, piece), std::chrono::milliseconds(random() % 3 == 0 ? random() % 4000 : 0)});
      offset += piece;
    }
    ScriptedConnectionIO io(clock, std::move(steps));
    ASSERT_FALSE(engine.serve(io)) << "a plain connection is never kept alive";
    const auto answer = io.written();
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 ")) << input;
    // The search starts at index 1 to step over the status line that the check above has just
    // found at 0.
    ASSERT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << "more than one answer";
  }
  // The router has kept the requests of the whole run, and their inputs are gone by now, so a
  // failure shows the target instead.
  for (const auto& request : router.seen) {
    checkParsed(request, request.rawPath);
    // Nothing whose body could not be framed reaches a handler.
    ASSERT_FALSE(request.hasTransferCoding()) << request.rawPath;
    ASSERT_GE(request.contentLength(), 0) << request.rawPath;
  }
}

}  // namespace request_head_fuzz_test
}  // namespace kestrova
