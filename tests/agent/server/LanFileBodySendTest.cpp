// File answers on a plain socket go from the file to the socket in the kernel (sendfile, or a timed
// splice through a pipe): the peer must get the same bytes as reads and writes would send, and the
// request log the same counts.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <sys/socket.h>
#include <unistd.h>

#include "agent/server/LanCountingConnectionIO.h"
#include "agent/server/LanResponseWriter.h"
#include "agent/server/LanSocketConnectionIO.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace lan_file_body_send_test {

// Everything the other end of a socket pair receives until it closes.
std::string drain(int fd) {
  std::string received;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return received;
    received.append(buffer, static_cast<std::size_t>(got));
  }
}

TEST(LanFileBodySend, SendsTheAnnouncedRangeFromTheKernelAndCountsIt) {
  testing::TemporaryFolder folder;
  std::string content(3 * 1048576 + 123, '\0');
  for (std::size_t index = 0; index < content.size(); ++index) content[index] = static_cast<char>((index * 131) >> 3);
  const auto path = folder / "served.bin";
  std::ofstream(path, std::ios::binary) << content;

  struct Case {
    std::optional<double> timeout;  // timed readers splice through a pipe, the others use sendfile
    std::int64_t offset;
    std::int64_t length;            // past the file's end: the answer is cut short
  };
  const auto size = static_cast<std::int64_t>(content.size());
  const Case cases[] = {
      {std::nullopt, 0, size}, {5.0, 0, size}, {std::nullopt, 7, 2 * 1048576 + 1}, {5.0, 1048575, 1048577 + 9},
      {std::nullopt, 1, size}, {5.0, 1, size},
  };
  for (const auto& c : cases) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    auto received = std::async(std::launch::async, [peer = ends[1]] { return drain(peer); });
    auto reader = LanStreamingFileReader::open(path.string(), c.offset, c.timeout);
    bool written = false;
    std::int64_t counted = 0;
    {
      LanSocketConnectionIO socket(ends[0]);
      LanCountingConnectionIO counting(socket);
      written = LanResponseWriter::writeFileResponse(HTTPResponse::text(206, "Partial Content", ""),
                                                     HTTPFileBody{reader, c.length}, false, counting);
      counted = counting.bodyBytes();
    }
    ::close(ends[0]);
    const std::string answer = received.get();
    ::close(ends[1]);

    const bool complete = c.offset + c.length <= size;
    const std::string label = std::to_string(c.offset) + "+" + std::to_string(c.length) + (c.timeout ? " timed" : "");
    EXPECT_EQ(written, complete) << label;
    const auto headEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << label;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(c.length))) << label;
    const std::string body = answer.substr(headEnd + 4);
    const auto sent = std::min(c.length, size - c.offset);
    EXPECT_EQ(body.size(), static_cast<std::size_t>(sent)) << label;
    EXPECT_TRUE(body == content.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(sent))) << label;
    EXPECT_EQ(counted, static_cast<std::int64_t>(body.size())) << label;
    EXPECT_FALSE(reader->hasOpenHandle()) << label;
  }
}

}  // namespace lan_file_body_send_test
}  // namespace kestrova
