// A large upload as a paired phone makes it, beside a plain write of the same bytes to the same
// folder in the same run. Reports:
//   PlainWrite256MiB        time = write() of 256 MiB in 512 KiB pieces to a new file, then fsync
//   SealedUpload256MiB      time = the whole upload through the agent's HTTPS server over one
//                           keep-alive connection: start, 512 chunks of 512 KiB (each signed, sealed,
//                           checked, opened, staged), commit (hash pass, copy, rename, index);
//                           counters MB/s and peak_heap_MiB (heap held above the start at most)
//   Commit/1 and Commit/256 time = one commit of a fully staged upload of 1 MiB or 256 MiB, called on
//                           the writer directly: the SHA-256 pass, the copy beside the destination,
//                           the rename and the index record
// The served folder, the staging folder and the index lie in one scratch folder; the server
// certificate is made by the openssl command.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/index/SQLiteItemIndex.h"
#include "agent/server/LanFileAPIServer.h"
#include "agent/server/LanRequestAuthorizer.h"
#include "agent/server/LanRouteTable.h"
#include "agent/server/LanSealedExchange.h"
#include "agent/v3/LanV3Handoff.h"
#include "agent/v3/V3ItemWriter.h"
#include "agent/v3/V3RouteDispatcher.h"
#include "core/transport/DirectDeviceRegistry.h"
#include "core/transport/DirectPairedRequestAuth.h"
#include "core/transport/DirectTransportClientKeys.h"
#include "core/transport/DirectTransportCrypto.h"
#include "core/transport/DirectTransportHTTP.h"
#include "core/transport/DirectTransportOutgoingRequest.h"
#include "core/transport/DirectTransportRequestBinding.h"
#include "core/transport/DirectTransportResponseAuth.h"
#include "core/transport/DirectTransportResponseMetadata.h"
#include "core/v3/V3Protocol.h"
#include "core/v3/V3Response.h"
#include "core/v3/V3UploadChunkRequest.h"
#include "core/v3/V3UploadChunkResponse.h"
#include "core/v3/V3UploadCommitRequest.h"
#include "core/v3/V3UploadRules.h"
#include "core/v3/V3UploadStartRequest.h"
#include "core/v3/V3UploadStartResponse.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "support/BenchHeapCounter.h"
#include "support/BenchScratchFolder.h"

extern char** environ;

namespace kestrova {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunk = static_cast<std::size_t>(V3UploadRules::maxChunkBytes);
constexpr std::size_t kMiB = 1024 * 1024;
constexpr const char* kIdentityPassword = "v3-upload-bench-password";

BenchScratchFolder& scratch() {
  static BenchScratchFolder folder("kestrova-v3-upload-bench");
  return folder;
}

const std::string& contentsOf(std::size_t size) {
  static std::map<std::size_t, std::string> made;
  auto& text = made[size];
  if (text.size() != size) {
    text.resize(size);
    std::uint32_t state = 88172645u;
    for (auto& character : text) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      character = static_cast<char>(state);
    }
  }
  return text;
}

std::string sha256Hex(std::string_view bytes) {
  const auto digest = Sha256::hash(bytes);
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

bool runTool(std::vector<std::string> arguments, const std::string& extraEnvironment = {}) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  if (!extraEnvironment.empty()) environment.push_back(extraEnvironment);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  int status = -1;
  const bool spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return false;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The served root "Served" with its index, next to the staging folder.
struct BenchTree {
  fs::path served = scratch().path() / "Served";
  fs::path uploads = scratch().path() / "ProviderSnapshot" / "uploads";
  std::shared_ptr<SQLiteItemIndex> index;
  ItemID rootItemID{"unset"};

  BenchTree() {
    fs::create_directories(served);
    index = std::make_shared<SQLiteItemIndex>(SQLiteItemIndex::Configuration::standard(
        scratch().path() / "index.sqlite", {served}, IndexExclusions::standard()));
    rootItemID = index->hello().roots.at(0).rootItemID;
  }
};

BenchTree& tree() {
  static BenchTree built;
  return built;
}

std::string freshName(const char* stem) {
  static std::atomic<int> next{0};
  return std::string(stem) + "-" + std::to_string(next++) + ".bin";
}

// The agent's HTTPS server with the V3 routes over the tree's index, and one paired phone.
class BenchAgent {
 public:
  BenchAgent() {
    const auto folder = scratch().path() / "agent";
    fs::create_directories(folder);
    const auto file = [&](const char* name) { return (folder / name).string(); };
    ready_ = runTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", file("key.pem"), "-out", file("cert.pem"), "-subj", "/CN=127.0.0.1", "-days", "2"}) &&
             runTool({"openssl", "pkcs12", "-export", "-inkey", file("key.pem"), "-in", file("cert.pem"), "-out",
                      file("identity.p12"), "-passout", "env:KESTROVA_V3_UPLOAD_BENCH_P12"},
                     std::string("KESTROVA_V3_UPLOAD_BENCH_P12=") + kIdentityPassword);
    if (!ready_) return;

    const auto registryFile = folder / "paired-devices.json";
    DirectDeviceRegistry(registryFile,
                         {DirectDeviceRecord(DeviceID(phoneID_), "Phone", PlatformKind::iPhone,
                                             phoneKey_.publicKey().rawRepresentation(),
                                             DirectTransportClientKeys::agreementPublicKeyRawRepresentation(
                                                 phoneKey_.rawRepresentation()),
                                             DirectTransportSessionID(sessionID_), DeviceID(macID_),
                                             dates::fromWholeSeconds(1'700'000'000))})
        .save();
    const DirectLanEncryptedResponseConfig base(DirectTransportSessionID("registry-unbound-bench"), DeviceID(macID_),
                                                DeviceID("registry-unbound"),
                                                macAgreementKey_.publicKey().rawRepresentation(), std::nullopt,
                                                macAgreementKey_.rawRepresentation(), false);
    LanRequestAuthorizer::Options authorizerOptions;
    authorizerOptions.encryptedResponseConfig = base;
    authorizerOptions.deviceRegistryFile = registryFile;
    authorizerOptions.replayGuard = std::make_shared<DirectPairedRequestReplayGuard>();
    auto authorizer = std::make_shared<LanRequestAuthorizer>(authorizerOptions);
    auto exchange =
        std::make_shared<LanSealedExchange>(LanSealedExchange::Options{base, macIdentityKey_, registryFile, authorizer});
    auto handoff = std::make_shared<LanV3Handoff>(LanV3HandoffOptions{
        exchange, scratch().path() / "ProviderSnapshot",
        [](std::shared_ptr<AgentItemIndex> index, const fs::path& uploads) {
          auto writes = std::make_shared<V3ItemWriter>(V3ItemWriterOptions{.index = index, .uploadsDirectory = uploads});
          return std::make_shared<V3RouteDispatcher>(std::move(index), uploads, std::move(writes));
        },
        {}});
    handoff->setItemIndex(tree().index);

    LanRouteTable::Options table;
    table.authorizer = authorizer;
    table.security = exchange;
    table.v3 = handoff;
    table.hasSealingSettings = true;
    LanFileAPIServerOptions options;
    options.host = "127.0.0.1";
    options.snapshotDirectory = scratch().path() / "ProviderSnapshot";
    options.deviceRegistryFile = registryFile;
    options.sealer = exchange;
    LanFileAPIServerTLSConfig tls;
    tls.identityPKCS12URL = file("identity.p12");
    tls.identityPassword = kIdentityPassword;
    options.tlsConfig = tls;
    server_ = std::make_unique<LanFileAPIServer>(options);
    server_->setRouter(std::make_shared<LanRouteTable>(table));
    server_->start();
    for (int look = 0; look < 300 && !server_->isTLSRunning(); ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    phoneTransport_ = std::make_unique<DirectLanEncryptedTransportConfig>(
        DirectTransportSessionID(sessionID_), DeviceID(phoneID_), DeviceID(macID_), phoneKey_.rawRepresentation(),
        macAgreementKey_.publicKey().rawRepresentation(), macIdentityKey_.publicKey().rawRepresentation());
    ready_ = server_->isTLSRunning();
  }

  bool ready() const { return ready_; }
  std::uint16_t port() const { return server_->boundHTTPSPort().value_or(0); }

  struct Call {
    std::string path;
    std::string wire;
    DirectTransportOutgoingRequest outgoing;
    Bytes body;
    std::uint64_t sequence = 0;
  };
  Call makeCall(V3Route route, const Bytes& plaintext) {
    Call call;
    call.path = std::string(V3Protocol::pathPrefix) + std::string(rawValue(route));
    call.sequence = nextSequence_.fetch_add(1);
    call.body = DirectTransportCrypto::seal(plaintext, DirectTransportSessionID(sessionID_), DeviceID(phoneID_),
                                            DeviceID(macID_), macAgreementKey_.publicKey().rawRepresentation(),
                                            DirectTransportMessageContext("POST", call.path, "application/octet-stream",
                                                                          call.sequence));
    auto& outgoing = call.outgoing;
    outgoing.httpMethod = "POST";
    outgoing.setValue(DirectTransportHTTP::transportHeader, std::string(DirectTransportHTTP::transportHeaderValue));
    outgoing.setValue(DirectTransportHTTP::sessionIDHeader, sessionID_);
    outgoing.setValue(DirectTransportHTTP::senderDeviceIDHeader, phoneID_);
    outgoing.setValue(DirectTransportHTTP::recipientDeviceIDHeader, macID_);
    outgoing.setValue(DirectTransportHTTP::sequenceHeader, std::to_string(call.sequence));
    outgoing.setValue("X-Kestrova-Envelope", "2");
    outgoing.setValue("X-Kestrova-Keep-Alive", "1");
    DirectPairedRequestAuth::sign(outgoing, "POST", call.path, call.body, DeviceID(phoneID_),
                                  phoneKey_.rawRepresentation(), call.sequence, SystemClock::shared().now());
    call.wire = "POST " + call.path + " HTTP/1.1\r\nHost: mac\r\n";
    for (const auto& [name, value] : outgoing.headerFields()) call.wire += name + ": " + value + "\r\n";
    call.wire += "Content-Length: " + std::to_string(call.body.size()) + "\r\n\r\n" + textOf(call.body);
    return call;
  }

  template <class Result>
  std::optional<Result> openAnswer(const Call& call, const std::string& answerBody) {
    try {
      const DirectTransportRequestBinding binding(call.outgoing, call.path, call.sequence, call.body, *phoneTransport_);
      const Bytes plaintext = DirectTransportResponseAuth::openResponse(
          bytesOf(answerBody), DirectTransportResponseMetadata(200, std::nullopt, std::nullopt), binding,
          DirectTransportMessageContext("POST", call.path, "application/json", call.sequence), *phoneTransport_,
          DirectTransportEnvelopeEncoding::json);
      return V3Protocol::decode<V3Response<Result>>(plaintext).get();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

 private:
  bool ready_ = false;
  const std::string phoneID_ = "phone-bench";
  const std::string macID_ = "mac-bench";
  const std::string sessionID_ = "session-bench";
  const P256PrivateKey phoneKey_ = P256PrivateKey::generate();
  const P256PrivateKey macAgreementKey_ = P256PrivateKey::generate();
  const P256PrivateKey macIdentityKey_ = P256PrivateKey::generate();
  std::unique_ptr<LanFileAPIServer> server_;
  std::unique_ptr<DirectLanEncryptedTransportConfig> phoneTransport_;
  std::atomic<std::uint64_t> nextSequence_{1};
};

// A keep-alive HTTPS connection that reconnects when the server ends it.
class KeepAliveConnection {
 public:
  explicit KeepAliveConnection(std::uint16_t port) : port_(port), context_(SSL_CTX_new(TLS_client_method())) {}
  ~KeepAliveConnection() {
    drop();
    SSL_CTX_free(context_);
  }

  std::optional<std::string> exchange(const std::string& request) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (ssl_ == nullptr && !connect()) return std::nullopt;
      std::size_t written = 0;
      if (SSL_write_ex(ssl_, request.data(), request.size(), &written) == 1) {
        if (auto answer = readAnswer()) {
          if (answer->find("Connection: close") != std::string::npos) drop();
          if (!answer->starts_with("HTTP/1.1 200 ")) return std::nullopt;
          return answer->substr(answer->find("\r\n\r\n") + 4);
        }
      }
      drop();
    }
    return std::nullopt;
  }

 private:
  bool connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port_);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int noDelay = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      drop();
      return false;
    }
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      drop();
      return false;
    }
    return true;
  }

  std::optional<std::string> readAnswer() {
    char buffer[65536];
    for (;;) {
      const auto headEnd = pending_.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const auto at = pending_.find("Content-Length: ");
        const std::size_t length = at < headEnd ? std::stoul(pending_.substr(at + 16, 20)) : 0;
        if (pending_.size() >= headEnd + 4 + length) {
          std::string answer = pending_.substr(0, headEnd + 4 + length);
          pending_.erase(0, headEnd + 4 + length);
          return answer;
        }
      }
      std::size_t count = 0;
      if (SSL_read_ex(ssl_, buffer, sizeof buffer, &count) != 1) return std::nullopt;
      pending_.append(buffer, count);
    }
  }

  void drop() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    fd_ = -1;
    pending_.clear();
  }

  const std::uint16_t port_;
  SSL_CTX* const context_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string pending_;
};

void PlainWrite256MiB(benchmark::State& state) {
  const std::string& contents = contentsOf(256 * kMiB);
  for (auto _ : state) {
    const auto path = tree().served / freshName("plain");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool written = fd >= 0;
    for (std::size_t at = 0; written && at < contents.size(); at += kChunk) {
      written = ::write(fd, contents.data() + at, kChunk) == static_cast<ssize_t>(kChunk);
    }
    written = written && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!written) state.SkipWithError("the plain write failed");
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * contents.size()));
}
BENCHMARK(PlainWrite256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void SealedUpload256MiB(benchmark::State& state) {
  static BenchAgent agent;
  if (!agent.ready()) {
    state.SkipWithError("the openssl command or the HTTPS listener was not available");
    return;
  }
  const std::string& contents = contentsOf(256 * kMiB);
  const std::string hash = sha256Hex(contents);
  KeepAliveConnection connection(agent.port());
  const long long heapAtStart = benchLiveBytes.load();
  benchPeakBytes = heapAtStart;
  for (auto _ : state) {
    const std::string name = freshName("sealed");
    auto startCall = agent.makeCall(
        V3Route::uploadStart,
        V3Protocol::encode(V3UploadStartRequest{tree().rootItemID, name, static_cast<std::int64_t>(contents.size())}));
    auto answer = connection.exchange(startCall.wire);
    const auto started = answer ? agent.openAnswer<V3UploadStartResponse>(startCall, *answer) : std::nullopt;
    if (!started) {
      state.SkipWithError("the upload did not start");
      break;
    }
    bool sent = true;
    for (std::size_t at = 0; sent && at < contents.size(); at += kChunk) {
      const auto call = agent.makeCall(
          V3Route::uploadChunk,
          V3Protocol::encode(V3UploadChunkRequest{started->uploadID, static_cast<std::int64_t>(at), false,
                                                  bytesOf(std::string_view(contents).substr(at, kChunk))}));
      answer = connection.exchange(call.wire);
      const auto received = answer ? agent.openAnswer<V3UploadChunkResponse>(call, *answer) : std::nullopt;
      sent = received && received->status == V3UploadChunkStatus::accepted;
    }
    const auto commitCall =
        agent.makeCall(V3Route::uploadCommit, V3Protocol::encode(V3UploadCommitRequest{started->uploadID, hash}));
    answer = sent ? connection.exchange(commitCall.wire) : std::nullopt;
    if (!answer || !agent.openAnswer<V3MutationEffect>(commitCall, *answer)) {
      state.SkipWithError("a chunk or the commit failed");
      break;
    }
    state.PauseTiming();
    fs::remove(tree().served / name);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * contents.size()));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * contents.size()) / 1e6,
                                              benchmark::Counter::kIsRate);
  state.counters["peak_heap_MiB"] = static_cast<double>(benchPeakBytes.load() - heapAtStart) / kMiB;
}
BENCHMARK(SealedUpload256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// One commit of a fully staged upload, on the writer itself: the time is the hash pass and the
// copy beside the destination (staging each round is left out of the time).
void Commit(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
  const std::string& contents = contentsOf(size);
  const std::string hash = sha256Hex(contents);
  V3ItemWriter writer(V3ItemWriterOptions{.index = tree().index, .uploadsDirectory = tree().uploads});
  const V3RequestContext phone{"phone-bench"};
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = freshName("commit");
    const auto started =
        writer.startUpload(V3UploadStartRequest{tree().rootItemID, name, static_cast<std::int64_t>(size)}, phone);
    for (std::size_t at = 0; at < size; at += kChunk) {
      writer.receiveChunk(V3UploadChunkRequest{started.uploadID, static_cast<std::int64_t>(at), false,
                                               bytesOf(std::string_view(contents).substr(at, kChunk))},
                          phone);
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(writer.commitUpload(V3UploadCommitRequest{started.uploadID, hash}, phone));
    state.PauseTiming();
    fs::remove(tree().served / name);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(Commit)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace kestrova

BENCHMARK_MAIN();
