// One pair request end to end, as a phone makes it, against the agent's own LAN service: the
// invitation comes from the tray's local route (outside the timing), then the measured part is a
// fresh TLS connection to the HTTPS listener, POST "/kestrova/v2/pair", and the signed answer read
// back, with the registry holding 1 or 1 000 devices. The phone pairs again under the same ID each
// time, so the registry keeps its size. Beside it, the bare registry load and save the pairing does
// under the writers' lock, at the same sizes, in the same run. Figures: mean and p99 in ms.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/AgentLogLimiter.h"
#include "agent/pairing/AgentLocalControl.h"
#include "agent/pairing/AgentPairingIssuedInvitation.h"
#include "agent/runtime/AgentLanAPIService.h"
#include "core/pairing/DirectPairRequest.h"
#include "core/pairing/DirectPairingInvitation.h"
#include "core/transport/DirectDeviceRegistry.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"

// Each iteration of the request benchmark gets a request body from nextRequestBody over plain
// HTTP, then times pair, which sends that body over TLS to a service running in this same process.
// PairingService owns the certificate, the registry file, the running service and the phone's key,
// and ok() must be true before either request method is called. The registry benchmark needs no
// service: it updates a registry file of its own. Both take their own steady_clock times, hand
// them to the library by SetIterationTime, and keep them in milliseconds for reportLatencies.
extern char** environ;

namespace kestrova {
namespace {

// Runs a command found through PATH and waits for it; true means that it exited with status 0. The
// strings are taken by value because argv needs writable pointers into them, which must stay valid
// until the spawn.
bool run(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns an error number rather than -1, and on failure there is no child to wait
  // for.
  if (spawned != 0) return false;
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal has no exit status, so it counts as a failure too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Binding with sin_port left at 0 makes the kernel choose a port, and getsockname reads the choice
// back. The socket is closed again because the service has to bind that port itself.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // getsockname reads this as the buffer's size before it writes the real length, so it must be
  // set first.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Gives a connected blocking socket, which the caller must close, or -1 with nothing left open.
int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or the Content-Length body is complete.
template <class Read>
std::string readAnswer(Read read) {
  // read returns a byte count, or 0 or less at the end or on an error. In that case the partial
  // text is returned as it is, so callers must check the status line themselves.
  std::string answer;
  char buffer[16384];
  for (;;) {
    const auto headEnd = answer.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      const auto at = answer.find("Content-Length: ");
      // A missing header gives npos, which is not below headEnd, so the length becomes 0 and the
      // answer ends with its head. 16 is the length of "Content-Length: ", and stoul stops at the
      // carriage return. With the head ending at 80 and a length of 120, the answer is complete at
      // 80 + 4 + 120 = 204 bytes.
      const std::size_t length = at < headEnd ? std::stoul(answer.substr(at + 16, 20)) : 0;
      if (answer.size() >= headEnd + 4 + length) return answer;
    }
    const long got = read(buffer, sizeof buffer);
    if (got <= 0) return answer;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
}

// IDs run from phone-0 to phone-(count - 1), and phone-0 is the one that the benchmarks pair
// again. Each record uses one key in both key fields, which halves the key generation for 1 000
// devices.
std::vector<DirectDeviceRecord> otherDevices(std::size_t count) {
  std::vector<DirectDeviceRecord> devices;
  for (std::size_t index = 0; index < count; ++index) {
    const auto key = P256PrivateKey::generate().publicKey().rawRepresentation();
    devices.emplace_back(DeviceID("phone-" + std::to_string(index)), "Phone " + std::to_string(index),
                         PlatformKind::iPhone, key, key, DirectTransportSessionID("session-" + std::to_string(index)),
                         DeviceID("mac-bench"), dates::fromWholeSeconds(1'700'000'000));
  }
  return devices;
}

class PairingService {
 public:
  explicit PairingService(std::size_t registeredDevices) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/kestrova-pair-bench-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    const auto p12 = folder_ / "identity.p12";
    const std::string key = (folder_ / "key.pem").string();
    const std::string cert = (folder_ / "cert.pem").string();
    const std::string der = (folder_ / "cert.der").string();
    // The order matters: the PKCS#12 file is made from the key and certificate of the first
    // command, and the DER copy from that certificate. The chain stops at the first failure.
    ok_ = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
               key, "-out", cert, "-subj", "/CN=127.0.0.1", "-days", "2"}) &&
          run({"openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", p12.string(), "-passout",
               "pass:bench"}) &&
          run({"openssl", "x509", "-in", cert, "-outform", "DER", "-out", der});
    // service_ and context_ are still null here, and the destructor copes with both.
    if (!ok_) return;
    // The fingerprint is the SHA-256 of the certificate's DER form, not of the PEM text, and is
    // passed to the service in hex.
    const auto fingerprint = Sha256::hash(WholeFile::read(der));

    registry_ = folder_ / "paired-devices.json";
    // The phone that pairs is one of the registered devices: pairing again keeps the size.
    DirectDeviceRegistry(registry_, otherDevices(registeredDevices)).save();
    httpsPort_ = freePort();
    auto configuration = AgentConfiguration::parse(
        {"--state-dir", (folder_ / "Agent").string(), "--enable-lan-api", "--lan-api-host", "127.0.0.1",
         "--lan-api-device-registry", registry_.string(), "--lan-api-mac-device-id", "mac-bench",
         "--lan-api-https-port", std::to_string(httpsPort_), "--lan-api-tls-identity-p12", p12.string(),
         "--lan-api-tls-identity-password", "bench", "--lan-api-tls-certificate-sha256",
         Hex::encode(ByteView(fingerprint.data(), fingerprint.size())), "--lan-api-public-endpoint",
         "https://files.example.org:9443"},
        AgentConfiguration::Defaults{folder_ / "support", DeviceID("mac-bench")});
    // The plain HTTP port is not fixed in advance: the number really bound is read back after the
    // start. The HTTPS port goes in as an argument, so it had to be picked earlier.
    configuration.lanAPIPort = 0;
    service_ = std::make_unique<AgentLanAPIService>(std::move(configuration), logger_, SystemClock::shared(),
                                                    AgentLanAPIServiceInputs{});
    service_->start(true);
    httpPort_ = service_->server()->lastBoundHTTPPort().value_or(0);
    token_ = WholeFile::read(folder_ / "Agent" / AgentLocalControl::tokenFileName);
    // The file's last character is dropped because the rest is placed inside a header line.
    token_.pop_back();
    // The TLS listener may come up after start returns, so this polls for up to 300 × 10 ms, about
    // 3 seconds.
    for (int look = 0; look < 300 && !service_->server()->isTLSRunning(); ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // No verify mode is set, and OpenSSL's client default lets the handshake finish with the
    // self-signed certificate made above.
    context_ = SSL_CTX_new(TLS_client_method());
    ok_ = httpPort_ != 0 && service_->server()->isTLSRunning();
  }

  // The service goes before the folder, since its state, registry and identity files lie there.
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~PairingService() {
    if (context_ != nullptr) SSL_CTX_free(context_);
    service_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  bool ok() const { return ok_; }
  const std::filesystem::path& registry() const { return registry_; }

  // The body of a pair request for a new invitation, as the phone that scanned it makes it.
  std::optional<std::string> nextRequestBody() {
    const int fd = connectLoopback(httpPort_);
    if (fd < 0) return std::nullopt;
    const std::string request = "POST /kestrova/local/pairing/invite HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "X-Kestrova-Local-Token: " + token_ + "\r\nContent-Length: 0\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string answer = readAnswer([fd](char* buffer, std::size_t size) { return ::recv(fd, buffer, size, 0); });
    ::close(fd);
    const auto split = answer.find("\r\n\r\n");
    if (!answer.starts_with("HTTP/1.1 200 ") || split == std::string::npos) return std::nullopt;
    // The payload is the invitation in its encoded form, so it is decoded as a phone would do
    // after scanning. The same phoneKey_ serves each request made by this object.
    const auto issued = Json::decode<AgentPairingIssuedInvitation>(answer.substr(split + 4), JsonFormat{});
    const auto invitation = DirectPairingInvitation::decode(issued.payload);
    return Json::encode(DirectPairRequest::make(invitation, DeviceID("phone-0"), "Phone 0", PlatformKind::iPhone,
                                                phoneKey_.rawRepresentation()),
                        DirectPairRequest::jsonFormat());
  }

  // The measured part: a new TLS connection, the request, the whole answer. True for a 200.
  bool pair(const std::string& body) {
    const int fd = connectLoopback(httpsPort_);
    if (fd < 0) return false;
    SSL* ssl = SSL_new(context_);
    // The SSL object does not own a descriptor set this way, so the socket is closed separately
    // after SSL_free.
    SSL_set_fd(ssl, fd);
    bool paired = false;
    // No earlier session is set on the new SSL object, so each call pays for a full handshake.
    if (SSL_connect(ssl) == 1) {
      const std::string request = "POST /kestrova/v2/pair HTTP/1.1\r\nHost: mac\r\nContent-Type: application/json\r\n"
                                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      std::size_t written = 0;
      // Partial writes are not enabled, so success means that the whole request, head and body,
      // was written.
      if (SSL_write_ex(ssl, request.data(), request.size(), &written) == 1) {
        // SSL_read_ex reports failure and end of stream as 0 with no count; -1 turns both into
        // readAnswer's stop signal.
        const std::string answer = readAnswer([ssl](char* buffer, std::size_t size) -> long {
          std::size_t got = 0;
          return SSL_read_ex(ssl, buffer, size, &got) == 1 ? static_cast<long>(got) : -1;
        });
        paired = answer.starts_with("HTTP/1.1 200 ");
      }
    }
    SSL_free(ssl);
    ::close(fd);
    return paired;
  }

 private:
  std::filesystem::path folder_;
  std::filesystem::path registry_;
  // The sink drops its lines, so no log output is written during the timing. Being declared before
  // service_, the logger is destroyed after it.
  AgentLogLimiter logger_{60, [](const std::string&) {}};
  std::unique_ptr<AgentLanAPIService> service_;
  P256PrivateKey phoneKey_ = P256PrivateKey::generate();
  std::string token_;
  std::uint16_t httpPort_ = 0;
  std::uint16_t httpsPort_ = 0;
  SSL_CTX* context_ = nullptr;
  bool ok_ = false;
};

// Sorts the caller's vector in place. With 300 samples the p99 index is 300 × 99 / 100 = 297,
// which leaves two slower values above it.
void reportLatencies(benchmark::State& state, std::vector<double>& milliseconds) {
  if (milliseconds.empty()) return;
  std::sort(milliseconds.begin(), milliseconds.end());
  double total = 0;
  for (const double value : milliseconds) total += value;
  state.counters["mean_ms"] = total / static_cast<double>(milliseconds.size());
  state.counters["p99_ms"] = milliseconds[std::min(milliseconds.size() - 1, milliseconds.size() * 99 / 100)];
}

void pairRequestOverTLS(benchmark::State& state) {
  PairingService service(static_cast<std::size_t>(state.range(0)));
  if (!service.ok()) {
    state.SkipWithError("the openssl command or the LAN service could not be set up");
    return;
  }
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto body = service.nextRequestBody();
    if (!body) {
      state.SkipWithError("no invitation");
      return;
    }
    const auto started = std::chrono::steady_clock::now();
    const bool paired = service.pair(*body);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    // A refused request ends the run before its time is recorded, and no latency counters are
    // reported.
    if (!paired) {
      state.SkipWithError("the pair request was refused");
      return;
    }
    // The library expects seconds, while the vector holds milliseconds: 0.004 here is stored as 4.
    state.SetIterationTime(took.count());
    latencies.push_back(took.count() * 1000);
  }
  reportLatencies(state, latencies);
}

void registryLoadAndSave(benchmark::State& state) {
  char pattern[] = "/tmp/kestrova-registry-bench-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(pattern);
  const auto file = folder / "paired-devices.json";
  auto devices = otherDevices(static_cast<std::size_t>(state.range(0)));
  DirectDeviceRegistry(file, devices).save();
  // The first record is phone-0, already in the file, so the size argument must be at least 1.
  const DirectDeviceRecord phone = devices.front();
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    DirectDeviceRegistry::update(file, [&](DirectDeviceRegistry& registry) { registry.pair(phone); });
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(took.count());
    latencies.push_back(took.count() * 1000);
  }
  reportLatencies(state, latencies);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// UseManualTime makes the library count the SetIterationTime values instead of the whole loop,
// which would include fetching the invitation. The fixed count spares repeated setup while the
// library searches for one, and gives p99 a known sample size.
BENCHMARK(pairRequestOverTLS)->ArgName("devices")->Arg(1)->Arg(1000)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(registryLoadAndSave)->ArgName("devices")->Arg(1)->Arg(1000)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
