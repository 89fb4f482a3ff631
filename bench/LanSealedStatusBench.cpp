// Signed and sealed status round trips per second between a paired phone and the LAN server's
// plain-HTTP listener on loopback, with 1 and with 100 devices in the paired-device registry (read
// afresh for every request). One round trip is the phone's whole work and the server's: the phone
// signs a GET "/kestrova/v2/status" with its device key, the server checks the signature against
// the registry and the replay guard, answers a small JSON status sealed to the phone and signed with
// the Mac identity key (envelope version 2, JSON form), and the phone verifies that signature and
// opens the answer. Each request uses a fresh connection, as the plain listener serves one request
// per connection.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/server/LanFileAPIServer.h"
#include "agent/server/LanJSONResponses.h"
#include "agent/server/LanRouteTable.h"
#include "agent/server/LanSealedExchange.h"
#include "core/transport/DirectDeviceRegistry.h"
#include "core/transport/DirectPairedRequestAuth.h"
#include "core/transport/DirectTransportClientKeys.h"
#include "core/transport/DirectTransportHTTP.h"
#include "core/transport/DirectTransportOutgoingRequest.h"
#include "core/transport/DirectTransportRequestBinding.h"
#include "core/transport/DirectTransportResponseAuth.h"
#include "core/transport/DirectTransportResponseMetadata.h"

namespace kestrova {
namespace {

// Both ends of the exchange live in one SealedStatusSetup. Its constructor makes the keys, writes
// the registry, starts the server and builds the phone's transport config from the same keys and
// IDs. roundTrip() then signs a request, passes it through exchange() and opens what comes back.
// The benchmark's threads share one setup per device count, and the member that roundTrip()
// changes there is the atomic sequence counter.
constexpr std::string_view statusPath = "/kestrova/v2/status";

class SmallStatus final : public LanStatusRouteHandler {
 public:
  // Forwards so that both status routes give the same answer; a blank request will do because
  // statusV2JSON() ignores its argument.
  HTTPResponse statusJSON(const HTTPRequest&) override { return statusV2JSON(HTTPRequest{}); }
  HTTPResponse statusV2JSON(const HTTPRequest&) override {
    return jsonResponse(200, "OK",
                        JsonObjectBuilder(lanJSONResponseFormat())
                            .add("state", std::string("ok"))
                            .add("agentVersion", std::string("1.0"))
                            .add("rootCount", std::int64_t{3})
                            .build());
  }
};

// A served agent with `deviceCount` paired phones, of which the bench speaks as one.
class SealedStatusSetup {
 public:
  explicit SealedStatusSetup(int deviceCount) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kestrova-sealed-bench-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    const auto registryFile = folder_ / "paired-devices.json";

    std::vector<DirectDeviceRecord> records;
    for (int index = 0; index < deviceCount; ++index) {
      // Puts the bench's phone in the middle of the registry: index 0 of 1, or index 50 of 100,
      // with 50 records before it and 49 after.
      const bool isThePhone = index == deviceCount / 2;
      const auto key = isThePhone ? phoneKey_ : P256PrivateKey::generate();
      const std::string deviceID = isThePhone ? phoneID_ : "device-" + std::to_string(index);
      // The signing and agreement public keys both derive from one private key, which is why
      // phoneKey_ later serves for signing and for phoneTransport_. The session ID, "session-"
      // plus the device ID, must match the one given to phoneTransport_ below.
      records.emplace_back(DeviceID(deviceID), "Phone", PlatformKind::iPhone, key.publicKey().rawRepresentation(),
                           DirectTransportClientKeys::agreementPublicKeyRawRepresentation(key.rawRepresentation()),
                           DirectTransportSessionID("session-" + deviceID), DeviceID(macID_),
                           dates::fromWholeSeconds(1'700'000'000));
    }
    // The file has to exist before the server starts, since the authorizer, the exchange and the
    // server are given its path and not these records.
    DirectDeviceRegistry(registryFile, records).save();

    // This config carries the Mac's agreement key pair but a session and device ID that no record
    // has, so the phone's own session and keys reach the server through the registry file.
    const DirectLanEncryptedResponseConfig base(DirectTransportSessionID("registry-unbound-bench"), DeviceID(macID_),
                                                DeviceID("registry-unbound"),
                                                macAgreementKey_.publicKey().rawRepresentation(), std::nullopt,
                                                macAgreementKey_.rawRepresentation(), false);
    LanRequestAuthorizer::Options authorizerOptions;
    authorizerOptions.encryptedResponseConfig = base;
    authorizerOptions.deviceRegistryFile = registryFile;
    authorizerOptions.replayGuard = std::make_shared<DirectPairedRequestReplayGuard>();
    auto authorizer = std::make_shared<LanRequestAuthorizer>(authorizerOptions);
    auto exchange = std::make_shared<LanSealedExchange>(
        LanSealedExchange::Options{base, macIdentityKey_, registryFile, authorizer});
    LanRouteTable::Options tableOptions;
    tableOptions.authorizer = authorizer;
    tableOptions.security = exchange;
    tableOptions.status = std::make_shared<SmallStatus>();
    tableOptions.hasSealingSettings = true;

    LanFileAPIServerOptions serverOptions;
    serverOptions.host = "127.0.0.1";
    serverOptions.snapshotDirectory = folder_ / "ProviderSnapshot";
    serverOptions.deviceRegistryFile = registryFile;
    serverOptions.sealer = exchange;
    server_ = std::make_unique<LanFileAPIServer>(serverOptions);
    server_->setRouter(std::make_shared<LanRouteTable>(tableOptions));
    server_->start();
    // Read after start(), when the listener has its port; 0 stands for no bound port.
    port_ = server_->lastBoundHTTPPort().value_or(0);

    // The phone's side of the same pairing: its own private key with the Mac's two public keys,
    // one for agreement and one for checking the answer's signature.
    phoneTransport_ = std::make_unique<DirectLanEncryptedTransportConfig>(
        DirectTransportSessionID("session-" + phoneID_), DeviceID(phoneID_), DeviceID(macID_),
        phoneKey_.rawRepresentation(), macAgreementKey_.publicKey().rawRepresentation(),
        macIdentityKey_.publicKey().rawRepresentation());
  }

  // The server goes first because members are otherwise destroyed after this body, which would
  // leave it running while its folder is deleted. The error_code form keeps a failed removal from
  // throwing out of the destructor.
  ~SealedStatusSetup() {
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // One whole round trip; false when any step fails.
  bool roundTrip() {
    // Threads speak as the same phone, so each call must take a number of its own for the replay
    // guard: the first gets 1, the next 2. With several threads, requests may still arrive out of
    // numeric order.
    const std::uint64_t sequence = nextSequence_.fetch_add(1);
    DirectTransportOutgoingRequest outgoing;
    outgoing.httpMethod = "GET";
    outgoing.setValue(DirectTransportHTTP::transportHeader, std::string(DirectTransportHTTP::transportHeaderValue));
    outgoing.setValue(DirectTransportHTTP::sessionIDHeader, phoneTransport_->sessionID.rawValue());
    outgoing.setValue(DirectTransportHTTP::senderDeviceIDHeader, phoneID_);
    outgoing.setValue(DirectTransportHTTP::recipientDeviceIDHeader, macID_);
    outgoing.setValue(DirectTransportHTTP::sequenceHeader, std::to_string(sequence));
    outgoing.setValue("X-Kestrova-Envelope", "2");
    DirectPairedRequestAuth::sign(outgoing, "GET", statusPath, ByteView(), DeviceID(phoneID_), phoneKey_, sequence,
                                  SystemClock::shared().now());
    // Built after signing, so that header fields set by sign() are sent too. Host and
    // Content-Length go straight onto the wire and are not part of outgoing, from which the
    // binding is made below.
    std::string wire = "GET " + std::string(statusPath) + " HTTP/1.1\r\nHost: mac\r\n";
    for (const auto& [name, value] : outgoing.headerFields()) wire += name + ": " + value + "\r\n";
    wire += "Content-Length: 0\r\n\r\n";

    const std::string answer = exchange(wire);
    // An empty answer from a failed exchange has no blank line and ends here. Otherwise the body
    // starts 4 bytes past the match: at 124 if it was found at 120.
    const auto split = answer.find("\r\n\r\n");
    if (split == std::string::npos || !answer.starts_with("HTTP/1.1 200 ")) return false;
    const Bytes body = bytesOf(std::string_view(answer).substr(split + 4));
    try {
      // Method, path, sequence and headers must stay the same as those signed and sent above,
      // since the answer is opened against them.
      const DirectTransportRequestBinding binding(outgoing, std::string(statusPath), sequence, Bytes(), *phoneTransport_);
      const Bytes plaintext = DirectTransportResponseAuth::openResponse(
          body, DirectTransportResponseMetadata(200, std::nullopt, std::nullopt), binding,
          DirectTransportMessageContext("GET", std::string(statusPath), "application/json", sequence), *phoneTransport_,
          DirectTransportEnvelopeEncoding::json);
      return !plaintext.empty();
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  // Reads until the server closes the connection, without looking at Content-Length. A failed
  // connect or incomplete send gives an empty string.
  std::string exchange(const std::string& request) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[16384];
      for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer;
  }

  std::filesystem::path folder_;
  const std::string phoneID_ = "phone-bench";
  const std::string macID_ = "mac-bench";
  const P256PrivateKey phoneKey_ = P256PrivateKey::generate();
  const P256PrivateKey macAgreementKey_ = P256PrivateKey::generate();
  const P256PrivateKey macIdentityKey_ = P256PrivateKey::generate();
  std::unique_ptr<LanFileAPIServer> server_;
  std::uint16_t port_ = 0;
  std::unique_ptr<DirectLanEncryptedTransportConfig> phoneTransport_;
  std::atomic<std::uint64_t> nextSequence_{1};
};

// One setup per device count, shared by the benchmark's threads.
SealedStatusSetup& setupFor(int deviceCount) {
  static std::unique_ptr<SealedStatusSetup> one;
  static std::unique_ptr<SealedStatusSetup> hundred;
  // Any count other than 1 lands in the second slot, and the first such call fixes its size; a
  // further count in the benchmark's arguments needs a slot of its own. The caller must hold a
  // lock, as the check and the fill are separate steps.
  auto& slot = deviceCount == 1 ? one : hundred;
  if (!slot) slot = std::make_unique<SealedStatusSetup>(deviceCount);
  return *slot;
}

void BM_SealedStatusRoundTrip(benchmark::State& state) {
  // Without this lock, two of the 8 threads could find the slot empty and both build a setup. It
  // is released before the timed loop, so setup is not timed and round trips run in parallel.
  static std::mutex setupLock;
  SealedStatusSetup* setup = nullptr;
  {
    std::lock_guard guard(setupLock);
    setup = &setupFor(static_cast<int>(state.range(0)));
  }
  std::int64_t failures = 0;
  for (auto _ : state) {
    if (!setup->roundTrip()) ++failures;
  }
  if (failures > 0) state.SkipWithError("a round trip failed");
  // Threads' counts are summed and divided by the elapsed time: 8 threads with 1000 iterations
  // each in 2 s give 4000.
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Averaged because each thread reports the same number; a sum over 8 threads would show 800
  // devices for 100.
  state.counters["devices"] = benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kAvgThreads);
}
// Real time is needed because much of a round trip is spent waiting on the server's threads, which
// the calling thread's CPU time would leave out.
BENCHMARK(BM_SealedStatusRoundTrip)->Arg(1)->Arg(100)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
