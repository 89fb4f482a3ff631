// A 1 GiB content from the agent's own executable over pinned HTTPS, its connection cut part-way by
// a forwarding proxy: the next download continues from the partial file. The content comes as one
// plain stream (bearer token, no sealing): 1 024 sealed windows would take minutes in the sanitizer
// build, and resuming sealed windows is checked on a smaller file beside the snapshot-folder tests.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/files/DirectLanContentHash.h"
#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/time/Clock.h"
#include "support/RunningAgent.h"

namespace kestrova {
namespace direct_lan_gigabyte_content_with_agent_test {

constexpr std::int64_t kMiB = 1048576;
constexpr const char* bearerToken = "gigabyte-content-token";

// Forwards every connection to a port on 127.0.0.1 and counts the bytes it sends back. Armed with
// cutAfter(n), it shuts down the connection that carries the n-th byte back from then on, once.
class CuttingProxy {
 public:
  explicit CuttingProxy(std::uint16_t upstreamPort) : upstreamPort_(upstreamPort) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listenFd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~CuttingProxy() {
    stopping_ = true;
    // shutdown() rather than close(): a thread blocked in accept() or poll() is woken by it.
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard guard(lock_);
      for (const int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& pump : pumps_) pump.join();
    ::close(listenFd_);
  }

  std::uint16_t port() const { return port_; }
  std::int64_t bytesSentBack() const { return sentBack_; }
  bool hasCut() const { return cut_; }
  void cutAfter(std::int64_t bytes) { cutAt_ = sentBack_ + bytes; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }

  void acceptLoop() {
    for (;;) {
      const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in address = loopback(upstreamPort_);
      if (::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(upstream);
        ::close(client);
        continue;
      }
      std::lock_guard guard(lock_);
      if (stopping_) {
        ::close(upstream);
        ::close(client);
        return;
      }
      openFds_.insert(openFds_.end(), {client, upstream});
      pumps_.emplace_back([this, client, upstream] { pump(client, upstream); });
    }
  }

  static bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      size -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  void pump(int client, int upstream) {
    std::vector<char> buffer(256 * 1024);
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    for (bool open = true; open;) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int side = 0; side < 2 && open; ++side) {
        if (fds[side].revents == 0) continue;
        const ssize_t got = ::recv(fds[side].fd, buffer.data(), buffer.size(), 0);
        if (got <= 0 || !sendAll(fds[1 - side].fd, buffer.data(), static_cast<std::size_t>(got))) {
          open = false;
          break;
        }
        if (side == 1) {
          const std::int64_t total = sentBack_ += got;
          std::int64_t cutAt = cutAt_;
          if (cutAt >= 0 && total >= cutAt && cutAt_.compare_exchange_strong(cutAt, -1)) {
            cut_ = true;
            open = false;
          }
        }
      }
    }
    std::lock_guard guard(lock_);
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(upstream, SHUT_RDWR);
    std::erase_if(openFds_, [&](int fd) { return fd == client || fd == upstream; });
    ::close(client);
    ::close(upstream);
  }

  const std::uint16_t upstreamPort_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::int64_t> sentBack_{0};
  std::atomic<std::int64_t> cutAt_{-1};
  std::atomic<bool> cut_{false};
  std::mutex lock_;
  std::vector<int> openFds_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

// Writes `blocks` blocks of 1 MiB, each stamped with its number so that a block out of place shows,
// and returns the hex SHA-256 of the whole file.
std::string writeStampedFile(const std::filesystem::path& file, int blocks) {
  std::string block(static_cast<std::size_t>(kMiB), '\0');
  for (std::size_t index = 0; index < block.size(); ++index) block[index] = static_cast<char>((index * 13 + index / 4093) & 0xFF);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  Sha256 hash;
  for (int number = 0; number < blocks; ++number) {
    const std::string stamp = std::to_string(number) + ":";
    block.replace(0, stamp.size(), stamp);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    hash.update(ByteView(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()));
  }
  out.close();
  if (!out) throw std::runtime_error("could not write " + file.string());
  const auto digest = hash.finish();
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

TEST(DirectLanGigabyteContentWithAgent, ACutTransferResumesFromItsPartialWithIfRange) {
  constexpr int blocks = 1024;
  std::string servedHash;
  testing::RunningAgent agent([&](const testing::TemporaryFolder& home) {
    servedHash = writeStampedFile(home.path() / "Served/huge.bin", blocks);
    const auto tokenFile = home.write("lan-api-token", std::string(bearerToken) + "\n", 0600);
    return std::vector<std::string>{"--disable-lazy-index", "--disable-file-events", "--lan-api-allow-bearer",
                                    "--lan-api-token-file", tokenFile.string()};
  });
  ASSERT_TRUE(agent.ready()) << agent.problem();
  CuttingProxy proxy(agent.httpsPort());
  const DirectLanEndpointConfig endpoint{"https://127.0.0.1:" + std::to_string(proxy.port()), bearerToken,
                                        NetworkTransferPolicy::onDemand(), std::nullopt,
                                        DirectLanServerTrustPolicy{agent.certificateSHA256Hex()}, std::nullopt};
  const auto now = [] { return SystemClock::shared().now(); };
  const DirectLanSnapshotDownloader downloader(endpoint, DirectLanSnapshotDownloader::standardDataLoader(endpoint), nullptr,
                                               now, {240, {250'000'000}});
  testing::TemporaryFolder phoneFolder;
  std::optional<ProviderItemSnapshot> item;
  const auto listing = downloader.download(phoneFolder.path(), false);
  for (const auto& listed : listing.snapshot.items) {
    if (listed.name == "huge.bin") item = listed;
  }
  ASSERT_TRUE(item.has_value());
  ASSERT_EQ(item->size, blocks * kMiB);
  const auto contentPath = "files/" + item->itemID.rawValue() + "/content";
  const auto servedTag = downloader.getResponse(contentPath, "v1", "application/octet-stream", 1, 0, 0).response.value("ETag");
  ASSERT_TRUE(servedTag.has_value());

  // One attempt only: the cut ends the call and leaves what had arrived in the partial file.
  const DirectLanSnapshotDownloader oneAttempt(endpoint, DirectLanSnapshotDownloader::standardDataLoader(endpoint), nullptr,
                                               now);
  proxy.cutAfter(300 * kMiB);
  EXPECT_ANY_THROW(oneAttempt.downloadContent(*item, phoneFolder.path(), 2, true));
  EXPECT_TRUE(proxy.hasCut());
  const auto destination = phoneFolder / ("contents/" + item->itemID.rawValue() + ".bin");
  const auto partial = static_cast<std::int64_t>(std::filesystem::file_size(destination.string() + ".part"));
  EXPECT_GT(partial, 100 * kMiB);
  EXPECT_LE(partial, 300 * kMiB);

  std::optional<DirectLanURLRequest> firstRequest;
  const auto standard = DirectLanSnapshotDownloader::standardStreamingLoader(endpoint);
  const auto sentBackBefore = proxy.bytesSentBack();
  std::optional<std::int64_t> firstReport;
  downloader
      .withStreamingLoader([&](const DirectLanURLRequest& request, DirectLanStreamingResponseHandler& handler) {
        if (!firstRequest) firstRequest = request;
        return standard(request, handler);
      })
      .downloadContent(*item, phoneFolder.path(), 3, true, [&](std::int64_t received, std::int64_t) {
        if (!firstReport) firstReport = received;
      });

  ASSERT_TRUE(firstRequest.has_value());
  EXPECT_EQ(firstRequest->value("Range"), "bytes=" + std::to_string(partial) + "-");
  EXPECT_EQ(firstRequest->value("If-Range"), *servedTag);
  ASSERT_TRUE(firstReport.has_value());
  // The stream reports the resume point as soon as the answer's head has come; a transfer from
  // byte 0 would report less first.
  EXPECT_GE(*firstReport, partial);
  EXPECT_LE(*firstReport, partial + kMiB);
  // TLS and headers add far less than the 100 MiB a transfer from byte 0 would add.
  EXPECT_LT(proxy.bytesSentBack() - sentBackBefore, blocks * kMiB - partial + 16 * kMiB);
  EXPECT_EQ(DirectLanContentHash::sha256Hex(destination), servedHash);
  EXPECT_FALSE(std::filesystem::exists(destination.string() + ".part"));
}

}  // namespace direct_lan_gigabyte_content_with_agent_test
}  // namespace kestrova
