// Peers that hold connections open against the agent's own executable: a paired phone is still
// answered, and SIGTERM still ends the agent, whatever they do.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/server/ChurningPeers.h"
#include "agent/server/LanServerTestSupport.h"
#include "agent/server/LanTLSTestSupport.h"
#include "agent/server/PairedPhoneFixture.h"
#include "core/transport/DirectPairedRequestInMemorySequence.h"
#include "phone/lan/DirectLanSnapshotDownloader.h"
#include "platform/json/JsonParser.h"
#include "support/PairedPhone.h"

namespace kestrova {
namespace lan_hostile_peers_with_agent_test {

using namespace std::chrono_literals;
using testing::TLSTestClient;

// Connections from loopback addresses of their own that send `head` and then one byte a round,
// never finishing their request; a connection the agent ends is replaced, so the pressure never
// lets up. Runs on a thread of its own until destroyed.
class TricklingPeers {
 public:
  TricklingPeers(std::uint16_t port, bool overTLS, std::string head, const std::vector<std::string>& addresses,
                 int perAddress, std::chrono::milliseconds pause)
      : port_(port), overTLS_(overTLS), head_(std::move(head)), pause_(pause) {
    for (const auto& address : addresses) {
      for (int index = 0; index < perAddress; ++index) peers_.push_back(Peer{address});
    }
    thread_ = std::thread([this] { run(); });
  }
  ~TricklingPeers() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    for (auto& peer : peers_) close(peer);
  }
  TricklingPeers(const TricklingPeers&) = delete;
  TricklingPeers& operator=(const TricklingPeers&) = delete;

  // Connections opened so far, replacements included.
  int opened() const { return opened_.load(); }
  // Connections that took their byte in the last round: held open by the agent.
  int alive() const { return alive_.load(); }

 private:
  struct Peer {
    std::string address;
    std::unique_ptr<TLSTestClient> tls;
    int fd = -1;
  };

  void run() {
    for (;;) {
      int aliveThisRound = 0;
      for (auto& peer : peers_) {
        if (isStopping()) return;
        const bool alive = (peer.tls || peer.fd >= 0) && send(peer, "x");
        if (alive) {
          ++aliveThisRound;
          continue;
        }
        close(peer);
        if (open(peer)) ++opened_;
      }
      alive_ = aliveThisRound;
      std::unique_lock guard(lock_);
      if (wake_.wait_for(guard, pause_, [this] { return stopping_; })) return;
    }
  }

  bool open(Peer& peer) {
    if (overTLS_) {
      peer.tls = std::make_unique<TLSTestClient>();
      if (peer.tls->connect(port_, 5s, peer.address.c_str()) && send(peer, head_)) return true;
      peer.tls.reset();
      return false;
    }
    peer.fd = TLSTestClient::connectTCP(port_, peer.address.c_str());
    if (peer.fd < 0) return false;
    const timeval timeout{1, 0};
    ::setsockopt(peer.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return send(peer, head_);
  }

  bool send(Peer& peer, const std::string& bytes) {
    if (peer.tls) return peer.tls->send(bytes);
    return ::send(peer.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  static void close(Peer& peer) {
    peer.tls.reset();
    if (peer.fd >= 0) ::close(peer.fd);
    peer.fd = -1;
  }

  bool isStopping() {
    std::lock_guard guard(lock_);
    return stopping_;
  }

  const std::uint16_t port_;
  const bool overTLS_;
  const std::string head_;
  const std::chrono::milliseconds pause_;
  std::vector<Peer> peers_;  // the thread's alone until it ends
  std::atomic<int> opened_{0};
  std::atomic<int> alive_{0};
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

std::vector<std::string> withoutIndex(const testing::TemporaryFolder&) { return {"--disable-lazy-index"}; }

// Raises the test's own soft descriptor limit to its hard one, for floods of many connections;
// false when the hard limit is below `needed`.
bool descriptorsForAFlood(rlim_t needed) {
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0 || (own.rlim_max != RLIM_INFINITY && own.rlim_max < needed)) return false;
  own.rlim_cur = own.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &own) == 0;
}

// The phone's own signed client for its calls beside the attack.
DirectLanSnapshotDownloader downloaderOf(const testing::PairedPhone& phone) {
  const auto endpoint = phone.endpointConfig();
  return DirectLanSnapshotDownloader(endpoint, DirectLanSnapshotDownloader::standardDataLoader(endpoint),
                                     std::make_shared<DirectPairedRequestInMemorySequence>(),
                                     [] { return SystemClock::shared().now(); }, {0, {}});
}

TEST(LanHostilePeersWithAgent, APairedPhoneIsAnsweredWhileTwoAddressesTrickleUnauthenticatedBodies) {
  testing::RunningAgent agent(withoutIndex);
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const testing::PairedPhone phone(agent);
  ASSERT_TRUE(phone.paired()) << phone.problem();
  const DirectLanSnapshotDownloader downloader = downloaderOf(phone);
  std::uint64_t sequence = 0;

  // Bodies within their route's limits, so that only the way slots are held can keep them out.
  struct Flood {
    const char* name;
    bool overTLS;
    std::string head;
  };
  const Flood floods[] = {
      {"pairing requests over TLS", true, "POST /kestrova/v2/pair HTTP/1.1\r\nHost: mac\r\nContent-Length: 16000\r\n\r\n"},
      {"local-control requests over plain HTTP", false,
       "POST /kestrova/local/devices/revoke HTTP/1.1\r\nHost: mac\r\nContent-Length: 1000000\r\n\r\n"},
  };
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.name);
    TricklingPeers peers(flood.overTLS ? agent.httpsPort() : agent.httpPort(), flood.overTLS, flood.head,
                         {"127.0.0.2", "127.0.0.3"}, 32, 2s);
    ASSERT_TRUE(testing::eventually([&] { return peers.opened() >= 64; }, 60s)) << peers.opened();
    const int openedBefore = peers.opened();
    for (int call = 1; call <= 10; ++call) {
      try {
        downloader.getJSONData("endpoints", "v2", "application/json", ++sequence);
      } catch (const std::exception& error) {
        ADD_FAILURE() << "call " << call << ": " << error.what();
      }
      std::this_thread::sleep_for(500ms);
    }
    // The trickle ran while the phone called: the agent held its connections or turned them over.
    EXPECT_TRUE(peers.opened() > openedBefore || peers.alive() == 64) << peers.alive() << " held";
  }
}

TEST(LanHostilePeersWithAgent, APairedPhoneIsAnsweredWhileTwoAddressesReplayItsCapturedSignedHead) {
  testing::RunningAgent agent(withoutIndex);
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const testing::PairedPhone phone(agent);
  ASSERT_TRUE(phone.paired()) << phone.problem();
  const DirectLanSnapshotDownloader downloader = downloaderOf(phone);

  // A request the phone signed and sent whole, with a body, as someone on the network captured it.
  const testing::SimulatedPhone signer = signerOf(phone);
  const auto sent = signer.send("GET", "/kestrova/v2/endpoints", std::string(8000, 'x'), 1'000'000,
                                SystemClock::shared().now());
  const std::string wire = testing::SimulatedPhone::wire(sent);
  {
    TLSTestClient original;
    ASSERT_TRUE(original.connect(agent.httpsPort()));
    ASSERT_TRUE(original.send(wire));
    const auto answer = original.readAnswer();
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->starts_with("HTTP/1.1 200 ")) << answer->substr(0, answer->find("\r\n"));
  }
  const std::string head = wire.substr(0, wire.find("\r\n\r\n") + 4);

  // Its head again, without a body byte: refused at once.
  TLSTestClient replay;
  ASSERT_TRUE(replay.connect(agent.httpsPort(), 10s, "127.0.0.2"));
  ASSERT_TRUE(replay.send(head));
  const auto refused = replay.readAnswer();
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->starts_with("HTTP/1.1 401 ")) << *refused;

  // Two addresses replay it 32 times each and dribble a body behind it; every call of the phone is
  // answered meanwhile.
  TricklingPeers peers(agent.httpsPort(), true, head, {"127.0.0.2", "127.0.0.3"}, 32, 2s);
  ASSERT_TRUE(testing::eventually([&] { return peers.opened() >= 64; }, 60s)) << peers.opened();
  const int openedBefore = peers.opened();
  for (int call = 1; call <= 10; ++call) {
    try {
      downloader.getJSONData("endpoints", "v2", "application/json", static_cast<std::uint64_t>(call));
    } catch (const std::exception& error) {
      ADD_FAILURE() << "call " << call << ": " << error.what();
    }
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(peers.opened() > openedBefore || peers.alive() == 64)
      << "the replays ran while the phone called: " << peers.alive() << " held";
}

// An agent under the soft limit a user service gets by default, and a hard limit as low, so that it
// cannot raise it: 16 addresses open 68 connections each that send one byte of a TLS record, more
// than it may have descriptors. It keeps its own (the device registry, its status), and the phone is
// answered every time.
TEST(LanHostilePeersWithAgent, APairedPhoneIsAnsweredWhileAFloodOutnumbersTheAgentsDescriptors) {
  if (!descriptorsForAFlood(4096)) GTEST_SKIP() << "the flood needs 4096 descriptors here";
  testing::RunningAgent agent(withoutIndex, {"/usr/bin/prlimit", "--nofile=1024:1024", "--"});
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const testing::PairedPhone phone(agent);
  ASSERT_TRUE(phone.paired()) << phone.problem();
  const DirectLanSnapshotDownloader downloader = downloaderOf(phone);

  testing::ChurningPeers flood(agent.httpsPort(), testing::ChurningPeers::Kind::oneByte,
                               testing::ChurningPeers::addresses(16), 68);
  ASSERT_TRUE(testing::eventually([&] { return flood.connections() >= flood.peers(); })) << flood.connections();
  // The phone calls again and again until the flood has turned over as many connections as it has
  // since its first call: the attack runs while it is measured.
  const int endedBefore = flood.ended();
  for (int call = 1; call <= 20 || flood.ended() < endedBefore + flood.peers(); ++call) {
    ASSERT_LT(call, 2000) << flood.ended() - endedBefore << " turned over";
    try {
      downloader.getJSONData("endpoints", "v2", "application/json", static_cast<std::uint64_t>(call));
    } catch (const std::exception& error) {
      ADD_FAILURE() << "call " << call << ": " << error.what();
    }
  }
  EXPECT_TRUE(agent.running()) << agent.log();
  EXPECT_EQ(agent.log().find("Too many open files"), std::string::npos) << agent.log();
}

// One fresh call of the phone on a connection of its own, its ClientHello in two pieces 0.3 s
// apart as over a lossy Wi-Fi link: the status line it got, or what went wrong.
std::string callWithTheHelloInTwoPieces(std::uint16_t port, const testing::SimulatedPhone& signer,
                                        std::uint64_t sequence) {
  TLSTestClient client;
  if (!client.connectTCPOnly(port, 20s)) return "(no connection)";
  if (!client.handshakeWithClientHelloInTwoPieces(60, 300ms)) return "(handshake given up)";
  if (!client.send(testing::SimulatedPhone::wire(signer.send("GET", "/kestrova/v2/endpoints", "", sequence,
                                                              SystemClock::shared().now())))) {
    return "(request not sent)";
  }
  const auto answer = client.readAnswer();
  return answer ? answer->substr(0, answer->find("\r\n")) : "(no answer)";
}

// A phone whose hello arrives in two pieces is the longest without progress of the waiting
// connections whenever one-byte peers reconnect faster than its pause: it keeps its one place
// because theirs are many. At the limit a user service gets by default, and with room to spare.
TEST(LanHostilePeersWithAgent, APhoneWhoseClientHelloArrivesInTwoPiecesIsAnsweredBesideAOneByteFlood) {
  if (!descriptorsForAFlood(4096)) GTEST_SKIP() << "the flood needs 4096 descriptors here";
  struct Limit {
    const char* name;
    std::vector<std::string> launcher;
  };
  const Limit limits[] = {
      {"at 1024:1024 descriptors", {"/usr/bin/prlimit", "--nofile=1024:1024", "--"}},
      {"at the test's own limit", {}},
  };
  for (const auto& limit : limits) {
    SCOPED_TRACE(limit.name);
    testing::RunningAgent agent(withoutIndex, limit.launcher);
    ASSERT_TRUE(agent.ready()) << agent.problem();
    const testing::PairedPhone phone(agent);
    ASSERT_TRUE(phone.paired()) << phone.problem();
    const testing::SimulatedPhone signer = signerOf(phone);

    testing::ChurningPeers flood(agent.httpsPort(), testing::ChurningPeers::Kind::oneByte,
                                 testing::ChurningPeers::addresses(16), 68);
    ASSERT_TRUE(testing::eventually([&] { return flood.connections() >= flood.peers(); })) << flood.connections();
    const int endedBefore = flood.ended();
    for (int call = 1; call <= 10 || flood.ended() < endedBefore + flood.peers(); ++call) {
      ASSERT_LT(call, 500) << flood.ended() - endedBefore << " turned over";
      EXPECT_EQ(callWithTheHelloInTwoPieces(agent.httpsPort(), signer, static_cast<std::uint64_t>(call)),
                "HTTP/1.1 200 OK")
          << "call " << call;
    }
    EXPECT_GT(flood.ended(), endedBefore) << "the flood was turned over while the phone called";
    EXPECT_TRUE(agent.running()) << agent.log();
  }
}

// Someone on the network recorded a phone's ClientHello and plays it back from 64 addresses, four
// connections each, again as soon as one is closed. A replay cannot finish a handshake, so each
// would hold a handshake place and its thread until its deadline: the phone's fresh calls are
// answered all the while, and the handshake threads are back to the one kept idle within a few
// seconds of the end (a ceiling below both the handshake deadline and the ten seconds a pool keeps
// an idle thread by default).
TEST(LanHostilePeersWithAgent, APhoneIsAnsweredBesideARecordedClientHelloReplayedFromManyAddresses) {
  testing::RunningAgent agent(withoutIndex);
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const testing::PairedPhone phone(agent);
  ASSERT_TRUE(phone.paired()) << phone.problem();
  const DirectLanSnapshotDownloader downloader = downloaderOf(phone);
  const std::string threadName = "lan-api.tls-hs";
  const auto handshakeThreads = [&] { return testing::threadsNamed(agent.pid(), threadName); };
  ASSERT_TRUE(testing::eventually([&] { return handshakeThreads() == 1; }, 30s)) << handshakeThreads();

  // The hello as it went over the network to the agent, on a connection its client then dropped.
  const std::string recorded = testing::clientHelloRecords();
  {
    const int original = TLSTestClient::connectTCP(agent.httpsPort());
    ASSERT_GE(original, 0);
    ASSERT_EQ(::send(original, recorded.data(), recorded.size(), MSG_NOSIGNAL), static_cast<ssize_t>(recorded.size()));
    ::close(original);
  }
  {
    testing::ChurningPeers replays(agent.httpsPort(), testing::ChurningPeers::Kind::replayedClientHello,
                                   testing::ChurningPeers::addresses(64), 4, recorded);
    ASSERT_TRUE(testing::eventually([&] { return replays.connections() >= replays.peers(); })) << replays.connections();
    const int endedBefore = replays.ended();
    for (int call = 1; call <= 20 || replays.ended() < endedBefore + replays.peers(); ++call) {
      ASSERT_LT(call, 2000) << replays.ended() - endedBefore << " turned over";
      try {
        downloader.getJSONData("endpoints", "v2", "application/json", static_cast<std::uint64_t>(call));
      } catch (const std::exception& error) {
        ADD_FAILURE() << "call " << call << ": " << error.what();
      }
    }
  }
  EXPECT_TRUE(testing::eventually([&] { return handshakeThreads() == 1; }, 8s))
      << handshakeThreads() << " handshake threads 8 s after the replays ended";
  EXPECT_TRUE(agent.running()) << agent.log();
}

// Percent-encodes everything but unreserved characters, for an item ID in a path.
std::string pathSegment(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string encoded;
  for (const unsigned char byte : text) {
    if (std::isalnum(byte) || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      encoded.push_back(static_cast<char>(byte));
    } else {
      encoded += {'%', digits[byte >> 4], digits[byte & 15]};
    }
  }
  return encoded;
}

// The ID of the item called `name` in the snapshot the request fetches; "" when it has none yet.
std::string listedItemID(std::uint16_t port, const std::string& request, const std::string& name) {
  const auto answer = testing::exchangeOverLoopback(port, request);
  const auto body = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 200 ") || body == std::string::npos) return "";
  const JsonValue snapshot = JsonParser::parse(answer.substr(body + 4));
  const JsonValue* items = snapshot.find("items");
  if (items == nullptr) return "";
  for (const auto& item : items->asArray()) {
    const JsonValue* itemName = item.find("name");
    const JsonValue* itemID = item.find("itemID");
    if (itemName != nullptr && itemID != nullptr && itemName->asString() == name) return itemID->asString();
  }
  return "";
}

// A plain-HTTP download read slowly but steadily (about 130 KiB/s) on a thread of its own.
class SlowReader {
 public:
  SlowReader(std::uint16_t port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 16384;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    thread_ = std::thread([this] {
      char buffer[4096];
      while (!stopping_.load()) {
        const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
        if (count <= 0) return;
        received_ += static_cast<std::size_t>(count);
        std::this_thread::sleep_for(30ms);
      }
    });
  }
  ~SlowReader() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::size_t received() const { return received_.load(); }

 private:
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> received_{0};
  std::thread thread_;
};

TEST(LanHostilePeersWithAgent, SIGTERMEndsTheAgentWhateverItsPeersDo) {
  const std::string token = "hostile-peers-bearer-token-2f8c1e";
  testing::RunningAgent agent([&](const testing::TemporaryFolder& home) {
    // Far more than the slow reader takes while the test runs; sparse, so it costs no disk.
    const auto large = home.folder("Served") / "large.bin";
    const int fd = ::open(large.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_EQ(::ftruncate(fd, 1LL << 30), 0);
    ::close(fd);
    const auto tokenFile = home.write("lan-api-token", token + "\n");
    return std::vector<std::string>{"--disable-lazy-index", "--lan-api-token-file", tokenFile.string(),
                                    "--lan-api-allow-bearer"};
  });
  ASSERT_TRUE(agent.ready()) << agent.problem();
  const std::string bearer = "Host: mac\r\nAuthorization: Bearer " + token + "\r\n\r\n";

  // The large file's item, once the first scan has listed it.
  std::string itemID;
  ASSERT_TRUE(testing::eventually(
      [&] {
        itemID = listedItemID(agent.httpPort(), "GET /kestrova/v1/snapshot HTTP/1.1\r\n" + bearer, "large.bin");
        if (itemID.empty()) std::this_thread::sleep_for(200ms);
        return !itemID.empty();
      },
      60s))
      << agent.log();

  SlowReader download(agent.httpPort(),
                      "GET /kestrova/v1/files/" + pathSegment(itemID) + "/content HTTP/1.1\r\n" + bearer);
  TricklingPeers heads(agent.httpPort(), false, "GET /kestrova/v1/status HTTP/1.1\r\nX-Slow: ", {"127.0.0.2"}, 8, 1s);
  TricklingPeers bodies(agent.httpsPort(), true, "POST /kestrova/v2/pair HTTP/1.1\r\nContent-Length: 16000\r\n\r\n",
                        {"127.0.0.3"}, 8, 1s);
  ASSERT_TRUE(testing::eventually([&] { return download.received() > (1u << 20) && heads.opened() >= 8 && bodies.opened() >= 8; },
                                  30s))
      << "downloaded " << download.received();

  const pid_t pid = agent.pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // Watched without reaping, so that the agent's own fixture still waits for the very process. The
  // peers alone would hold it for minutes (the download) or the 30 s of a socket's limits: a third
  // of that is the ceiling.
  siginfo_t ended{};
  const bool endedInTime = testing::eventually(
      [&] {
        ended = {};
        return ::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid;
      },
      10s);
  ASSERT_TRUE(endedInTime) << "the agent was still running 10 s after SIGTERM; downloaded " << download.received();
  EXPECT_EQ(ended.si_code, CLD_EXITED) << agent.log();
  EXPECT_EQ(ended.si_status, 0) << agent.log();
}

}  // namespace lan_hostile_peers_with_agent_test
}  // namespace kestrova
