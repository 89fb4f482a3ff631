// Three requests to one running LAN service, measured in the same run over loopback with a fresh
// connection each: the tray's overview of a 100 000-item snapshot (GET "/kestrova/local/overview"
// with the local token), a paired phone's endpoint list (GET "/kestrova/v2/endpoints", signed and
// sealed, computed from the machine's interfaces every time) and, beside them, the same phone's
// bare status request (GET "/kestrova/v2/status", signed and sealed). The service is the agent's
// own: registry, agreement key file, HTTPS settings, local token and snapshot folder as at start-up.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/common/AgentLogLimiter.h"
#include "agent/pairing/AgentLocalControl.h"
#include "agent/pairing/MacAgreementKeyStore.h"
#include "agent/runtime/AgentLanAPIService.h"
#include "core/snapshot/ProviderItemIdentity.h"
#include "core/snapshot/ProviderSnapshotCache.h"
#include "core/transport/DirectDeviceRegistry.h"
#include "core/transport/DirectLanEncryptedTransportConfig.h"
#include "core/transport/DirectPairedRequestAuth.h"
#include "core/transport/DirectTransportClientKeys.h"
#include "core/transport/DirectTransportHTTP.h"
#include "core/transport/DirectTransportOutgoingRequest.h"
#include "core/transport/DirectTransportRequestBinding.h"
#include "core/transport/DirectTransportResponseAuth.h"
#include "core/transport/DirectTransportResponseMetadata.h"
#include "platform/files/WholeFile.h"

// Drives an AgentLanAPIService inside the benchmark process with raw HTTP over loopback sockets.
// LocalControlSetup fills a temporary folder with a TLS identity, a one-phone registry and a
// snapshot, starts the service, then keeps the port, token and keys that the requests need.
// setup() holds one such instance for the three benchmarks, so they share the service and the
// rising sequence number. measure() checks ok() first, then times overview() or sealedGet(), both
// of which send through exchange() and check the answer.
extern char** environ;

namespace kestrova {
namespace {

// overview() looks for this number as literal text in the answer, so the two have to change
// together.
constexpr int itemCount = 100'000;

// Runs a command found through PATH and waits for it to end. True means a normal exit with status
// 0; a failed spawn, a death by signal or another exit status gives false. The arguments are taken
// by value because argv needs writable char pointers, which point into these strings until the
// spawn is done.
bool run(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's error output is discarded, so openssl's progress text does not mix with the
  // benchmark report.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Binds to port 0, which makes the kernel pick an unused loopback port, and reads the choice back
// with getsockname. The socket is closed before returning, so the number is not reserved for the
// caller.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Builds one root folder with itemCount files directly beneath it, 100 001 items in all. The ids
// derive from rootPath, so the service has to be given the same path for its root to match.
ProviderSnapshot largeSnapshot(const std::string& rootPath) {
  const RootID rootID = ProviderItemIdentity::rootID(rootPath);
  const ItemID rootItem = ProviderItemIdentity::rootItemID(rootID);
  ProviderSnapshot snapshot;
  snapshot.generatedAt = dates::fromWholeSeconds(1'700'000'000);
  snapshot.roots = {{rootID, rootItem, "photos"}};
  snapshot.items.reserve(itemCount + 1);
  // The root folder's own item has no parent, while each file below names rootItem in that
  // position.
  snapshot.items.push_back(ProviderItemSnapshot{rootItem, std::nullopt, rootID, "photos", ItemKind::folder, 0, Date{},
                                                std::nullopt, std::nullopt, SyncGeneration(), std::nullopt,
                                                SyncState::synced});
  for (int index = 0; index < itemCount; ++index) {
    const std::string name = "IMG_" + std::to_string(index) + ".jpg";
    snapshot.items.push_back(ProviderItemSnapshot{ProviderItemIdentity::legacyPathItemID(rootID, name), rootItem, rootID,
                                                  name, ItemKind::file, 1000, Date{}, std::nullopt, std::nullopt,
                                                  SyncGeneration(), std::nullopt, SyncState::synced});
  }
  return snapshot;
}

class LocalControlSetup {
 public:
  LocalControlSetup() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kestrova-local-bench-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    const auto p12 = folder_ / "identity.p12";
    const std::string key = (folder_ / "key.pem").string();
    const std::string cert = (folder_ / "cert.pem").string();
    // The second command reads the key and certificate written by the first, so it runs only if
    // that one succeeded. The key is left unencrypted by -nodes, which spares a passphrase prompt.
    // The export password has to equal the one given in the configuration below.
    ok_ = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
               key, "-out", cert, "-subj", "/CN=127.0.0.1", "-days", "2"}) &&
          run({"openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", p12.string(), "-passout",
               "pass:bench"});
    if (!ok_) return;

    // The registry is saved before the service starts. Its record carries two public keys, one for
    // signatures and one for key agreement, both derived from phoneKey_, the private key
    // sealedGet() signs and opens answers with.
    const auto registry = folder_ / "paired-devices.json";
    DirectDeviceRegistry(registry, {DirectDeviceRecord(
                                       DeviceID(phoneID_), "Phone", PlatformKind::iPhone,
                                       phoneKey_.publicKey().rawRepresentation(),
                                       DirectTransportClientKeys::agreementPublicKeyRawRepresentation(phoneKey_.rawRepresentation()),
                                       DirectTransportSessionID(sessionID_), DeviceID(macID_),
                                       dates::fromWholeSeconds(1'700'000'000))})
        .save();
    // This one string feeds the snapshot's ids and both root callbacks below, which keeps them in
    // agreement.
    const std::string rootPath = (folder_ / "photos").string();
    ProviderSnapshotCache(folder_ / "Agent" / "ProviderSnapshot").write(largeSnapshot(rootPath));

    auto configuration = AgentConfiguration::parse(
        {"--state-dir", (folder_ / "Agent").string(), "--enable-lan-api", "--lan-api-host", "127.0.0.1",
         "--lan-api-device-registry", registry.string(), "--lan-api-mac-device-id", macID_, "--lan-api-https-port",
         std::to_string(freePort()), "--lan-api-tls-identity-p12", p12.string(), "--lan-api-tls-identity-password",
         "bench"},
        AgentConfiguration::Defaults{folder_ / "support", DeviceID(macID_)});
    // Port 0 leaves the choice of the plain HTTP port to the system; the number actually bound is
    // read back after start().
    configuration.lanAPIPort = 0;
    AgentLanAPIServiceInputs inputs;
    inputs.selectedRoots = [rootPath] { return std::vector<std::string>{rootPath}; };
    inputs.activeRoots = [rootPath] { return std::vector<std::string>{rootPath}; };
    service_ = std::make_unique<AgentLanAPIService>(std::move(configuration), logger_, SystemClock::shared(), inputs);
    service_->start(true);
    // Without a bound port this stays 0, which ok() reports as a failed setup.
    port_ = service_->server()->lastBoundHTTPPort().value_or(0);
    token_ = WholeFile::read(folder_ / "Agent" / AgentLocalControl::tokenFileName);
    // The file's last character is left off, since overview() puts the token in a header line and
    // adds the line ending itself.
    token_.pop_back();
    // The phone's side needs the public half of the agreement key in the service's own state
    // folder. A key from another folder would not match, and the sealed answers could not be
    // opened.
    const auto agreement = MacAgreementKeyStore::loadOrCreate(folder_ / "Agent" / MacAgreementKeyStore::defaultFileName);
    phoneTransport_ = std::make_unique<DirectLanEncryptedTransportConfig>(
        DirectTransportSessionID(sessionID_), DeviceID(phoneID_), DeviceID(macID_), phoneKey_.rawRepresentation(),
        agreement.publicKey().rawRepresentation(), std::nullopt);
    // The first overview loads the snapshot file into the cache; the requests measured find it there.
    warmedUp_ = overview();
  }

  // The service goes first, because its state lives in the folder removed next. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  ~LocalControlSetup() {
    service_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Needs the openssl commands, a bound port and a successful first overview; after an early
  // return from the constructor the other two keep their failing defaults.
  bool ok() const { return ok_ && port_ != 0 && warmedUp_; }

  // Needs port_ and token_ to be set. The status alone is not enough: the body must also report
  // 100000 items, a count without the root folder's own item, so an answer from an empty or
  // partial snapshot counts as a failure.
  bool overview() {
    const std::string answer = exchange("GET /kestrova/local/overview HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kestrova-Local-Token: " +
                                        token_ + "\r\n\r\n");
    return answer.starts_with("HTTP/1.1 200 ") && answer.find("\"itemCount\":100000") != std::string::npos;
  }

  // A signed GET as the phone sends it, its sealed answer opened as the phone opens it.
  bool sealedGet(const std::string& path) {
    // Each call takes a new number, starting at 1, and uses it in the header, the signature and
    // the response binding. With one value reused or differing between them, request and answer
    // would no longer belong together.
    const std::uint64_t sequence = nextSequence_.fetch_add(1);
    DirectTransportOutgoingRequest outgoing;
    outgoing.httpMethod = "GET";
    outgoing.setValue(DirectTransportHTTP::transportHeader, std::string(DirectTransportHTTP::transportHeaderValue));
    outgoing.setValue(DirectTransportHTTP::sessionIDHeader, sessionID_);
    outgoing.setValue(DirectTransportHTTP::senderDeviceIDHeader, phoneID_);
    outgoing.setValue(DirectTransportHTTP::recipientDeviceIDHeader, macID_);
    outgoing.setValue(DirectTransportHTTP::sequenceHeader, std::to_string(sequence));
    DirectPairedRequestAuth::sign(outgoing, "GET", path, ByteView(), DeviceID(phoneID_), phoneKey_, sequence,
                                  SystemClock::shared().now());
    // The wire text is built after signing, so that it carries the header fields as they stand on
    // the signed request.
    std::string wire = "GET " + path + " HTTP/1.1\r\nHost: mac\r\n";
    for (const auto& [name, value] : outgoing.headerFields()) wire += name + ": " + value + "\r\n";
    wire += "Content-Length: 0\r\n\r\n";
    const std::string answer = exchange(wire);
    const auto split = answer.find("\r\n\r\n");
    if (split == std::string::npos || !answer.starts_with("HTTP/1.1 200 ")) return false;
    try {
      // The binding ties the answer to this very request, so path, sequence and the empty body
      // must be those sent above. The sealed body starts 4 bytes after split, past the blank line.
      // An answer that opens to nothing counts as a failure, as does an exception.
      const DirectTransportRequestBinding binding(outgoing, path, sequence, Bytes(), *phoneTransport_);
      return !DirectTransportResponseAuth::openResponse(
                  bytesOf(std::string_view(answer).substr(split + 4)),
                  DirectTransportResponseMetadata(200, std::nullopt, std::nullopt), binding,
                  DirectTransportMessageContext("GET", path, "application/json", sequence), *phoneTransport_,
                  DirectTransportEnvelopeEncoding::json)
                  .empty();
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  // Sends one request on a new connection and reads until the peer closes or an error occurs; it
  // does not look at Content-Length, so it relies on the service closing after its answer. A
  // failed connect or a short send returns an empty string, which both callers reject.
  std::string exchange(const std::string& request) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[65536];
      for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer;
  }

  std::filesystem::path folder_;
  bool ok_ = false;
  bool warmedUp_ = false;
  const std::string phoneID_ = "phone-bench";
  const std::string sessionID_ = "session-bench";
  const std::string macID_ = "mac-bench";
  // Made before the constructor body runs, so the registry entry and the later signatures use the
  // same key.
  const P256PrivateKey phoneKey_ = P256PrivateKey::generate();
  // Declared ahead of service_, which is handed it, so it exists first and is destroyed later. Its
  // lines are dropped.
  AgentLogLimiter logger_{60, [](const std::string&) {}};
  std::unique_ptr<AgentLanAPIService> service_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::unique_ptr<DirectLanEncryptedTransportConfig> phoneTransport_;
  std::atomic<std::uint64_t> nextSequence_{1};
};

// The instance is built on the first call, which measure() makes before its timed loop, so the
// setup cost stays out of the results.
LocalControlSetup& setup() {
  static LocalControlSetup shared;
  return shared;
}

// Failures are counted and reported after the loop, so a single failed request marks the whole run
// as an error instead of passing as a fast result.
template <class Request>
void measure(benchmark::State& state, Request request) {
  if (!setup().ok()) {
    state.SkipWithError("the service could not be set up (openssl command, listener or snapshot)");
    return;
  }
  std::int64_t failures = 0;
  for (auto _ : state) {
    if (!request()) ++failures;
  }
  if (failures > 0) state.SkipWithError("a request failed");
}

void BM_LocalOverview100kItems(benchmark::State& state) { measure(state, [] { return setup().overview(); }); }
void BM_SealedEndpointList(benchmark::State& state) {
  measure(state, [] { return setup().sealedGet("/kestrova/v2/endpoints"); });
}
void BM_SealedStatus(benchmark::State& state) { measure(state, [] { return setup().sealedGet("/kestrova/v2/status"); }); }

// Wall time is reported because the calling thread is blocked in recv for part of each request,
// which its CPU time would leave out.
BENCHMARK(BM_LocalOverview100kItems)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SealedEndpointList)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SealedStatus)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
