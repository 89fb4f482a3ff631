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
#include "support/BenchV3Agent.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// The sizes used below, 1 MiB and 256 MiB, have to stay whole multiples of this: PlainWrite256MiB
// hands write() a full kChunk at each offset and would otherwise read past the end of the
// contents.
constexpr std::size_t kChunk = static_cast<std::size_t>(V3UploadRules::maxChunkBytes);
constexpr std::size_t kMiB = 1024 * 1024;

// BenchTree's constructor calls this, so the folder is complete before the tree is and, statics
// being destroyed in reverse order, outlives the index inside it.
BenchScratchFolder& scratch() {
  static BenchScratchFolder folder("kestrova-v3-upload-bench");
  return folder;
}

// Each size is generated once and kept. References into a std::map stay valid when other sizes are
// added, so a caller may hold one for its whole run. The fixed seed gives the same bytes every
// time, and the 1 MiB text equals the start of the 256 MiB one.
const std::string& contentsOf(std::size_t size) {
  static std::map<std::size_t, std::string> made;
  auto& text = made[size];
  // A new map entry is empty, so its length differs from the wanted size and it gets filled; a
  // later call finds the length right and skips the work.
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

// The served root "Served" with its index, next to the staging folder.
struct BenchTree {
  fs::path served = scratch().path() / "Served";
  // Only the writer made in Commit stages here; the one behind BenchAgent uses the directory
  // passed to its callback.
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

// One counter serves all stems, so no name comes back within a process: after plain-0.bin to
// plain-2.bin the next upload is sealed-3.bin. The O_EXCL open in PlainWrite256MiB relies on this,
// and so do uploads into a folder whose index has seen earlier names.
std::string freshName(const char* stem) {
  static std::atomic<int> next{0};
  return std::string(stem) + "-" + std::to_string(next++) + ".bin";
}

// The agent's HTTPS server with the V3 routes (writes included) over the tree's index, and one
// paired phone.
class BenchAgent {
 public:
  BenchAgent()
      : agent_(scratch().path() / "agent", tree().index, sharedIdentity(),
               [](std::shared_ptr<AgentItemIndex> index, const fs::path& uploads) {
                 // The writer copies the index pointer here, before the next line moves it into
                 // the dispatcher; swapped, the writer would get an empty pointer. Both receive
                 // the same uploads directory.
                 auto writes = std::make_shared<V3ItemWriter>(V3ItemWriterOptions{.index = index, .uploadsDirectory = uploads});
                 return std::make_shared<V3RouteDispatcher>(std::move(index), uploads, std::move(writes));
               }),
        phoneTransport_(agent_.phoneTransport()) {}

  bool ready() const { return agent_.ready(); }
  std::uint16_t port() const { return agent_.port(); }

  // A request as sent, together with what openAnswer needs to rebuild the binding and message
  // context of its answer. Keep the Call until that answer has been opened.
  struct Call {
    std::string path;
    std::string wire;
    DirectTransportOutgoingRequest outgoing;
    Bytes body;
    std::uint64_t sequence = 0;
  };
  // Seals first and signs afterwards, since the signature is made over the sealed body and not the
  // plaintext. The one sequence number goes into the sealing context, the header and the
  // signature, and later into openAnswer, so it is drawn once and stored in the Call.
  Call makeCall(V3Route route, const Bytes& plaintext) {
    Call call;
    call.path = std::string(V3Protocol::pathPrefix) + std::string(rawValue(route));
    call.sequence = nextSequence_.fetch_add(1);
    call.body = DirectTransportCrypto::seal(plaintext, DirectTransportSessionID(agent_.sessionID), DeviceID(agent_.phoneID),
                                            DeviceID(agent_.macID), agent_.macAgreementKey.publicKey().rawRepresentation(),
                                            DirectTransportMessageContext("POST", call.path, "application/octet-stream",
                                                                          call.sequence));
    auto& outgoing = call.outgoing;
    outgoing.httpMethod = "POST";
    outgoing.setValue(DirectTransportHTTP::transportHeader, std::string(DirectTransportHTTP::transportHeaderValue));
    outgoing.setValue(DirectTransportHTTP::sessionIDHeader, agent_.sessionID);
    outgoing.setValue(DirectTransportHTTP::senderDeviceIDHeader, agent_.phoneID);
    outgoing.setValue(DirectTransportHTTP::recipientDeviceIDHeader, agent_.macID);
    outgoing.setValue(DirectTransportHTTP::sequenceHeader, std::to_string(call.sequence));
    outgoing.setValue("X-Kestrova-Envelope", "2");
    outgoing.setValue("X-Kestrova-Keep-Alive", "1");
    // Signing gets the outgoing request before its headers are copied to the wire, so whatever it
    // adds there is sent as well. Host and Content-Length are written to the wire text alone and
    // do not appear in outgoing.
    DirectPairedRequestAuth::sign(outgoing, "POST", call.path, call.body, DeviceID(agent_.phoneID),
                                  agent_.phoneKey.rawRepresentation(), call.sequence, SystemClock::shared().now());
    call.wire = "POST " + call.path + " HTTP/1.1\r\nHost: mac\r\n";
    for (const auto& [name, value] : outgoing.headerFields()) call.wire += name + ": " + value + "\r\n";
    call.wire += "Content-Length: " + std::to_string(call.body.size()) + "\r\n\r\n" + textOf(call.body);
    return call;
  }

  // Gives nullopt when the binding, the opening, the decoding or the result's get() throws, so
  // callers test one value. The status is fixed at 200 because exchange passes on the body of no
  // other answer. The request was sealed as application/octet-stream, while the answer is opened
  // as application/json.
  template <class Result>
  std::optional<Result> openAnswer(const Call& call, const std::string& answerBody) {
    try {
      const DirectTransportRequestBinding binding(call.outgoing, call.path, call.sequence, call.body, phoneTransport_);
      const Bytes plaintext = DirectTransportResponseAuth::openResponse(
          bytesOf(answerBody), DirectTransportResponseMetadata(200, std::nullopt, std::nullopt), binding,
          DirectTransportMessageContext("POST", call.path, "application/json", call.sequence), phoneTransport_,
          DirectTransportEnvelopeEncoding::json);
      return V3Protocol::decode<V3Response<Result>>(plaintext).get();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

 private:
  // Must stay declared above phoneTransport_, which the constructor fills from it; members are
  // initialised in declaration order.
  BenchV3Agent agent_;
  const DirectLanEncryptedTransportConfig phoneTransport_;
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

  // Returns the body of a 200 answer. If writing or reading fails, for instance because the server
  // ended the idle connection, it drops the connection and tries once more on a new one. A failed
  // connect or another status gives nullopt at once, without a second try.
  std::optional<std::string> exchange(const std::string& request) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (ssl_ == nullptr && !connect()) return std::nullopt;
      std::size_t written = 0;
      if (SSL_write_ex(ssl_, request.data(), request.size(), &written) == 1) {
        if (auto answer = readAnswer()) {
          // Comes before the status check, so that a connection the server is closing is dropped
          // after an error answer too.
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
    // A failed socket() needs no branch of its own: connect on descriptor -1 fails as well and
    // ends in the same drop.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port_);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Turns off Nagle's algorithm, which could hold back the short tail of a request until earlier
    // data is acknowledged and add that wait to the measured time.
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

  // Reads until pending_ holds one whole answer, cuts it off the front and leaves the rest for the
  // next call. With the head ending at 150 and a Content-Length of 1000, the answer is 150 + 4 +
  // 1000 = 1154 bytes; of 1200 buffered bytes, 46 stay.
  std::optional<std::string> readAnswer() {
    char buffer[65536];
    for (;;) {
      const auto headEnd = pending_.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const auto at = pending_.find("Content-Length: ");
        // npos is the largest size_t, so a missing header fails the comparison and counts as
        // length 0, as does a match found only in the body. The 16 skips "Content-Length: "; stoul
        // stops at the first non-digit, so the 20 characters may run past the line's end.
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

  // SSL_set_fd leaves the descriptor to the caller, so SSL_free does not close it and it is closed
  // here. Clearing pending_ keeps leftovers of the old connection from being read as the start of
  // an answer on the next. A repeated call finds null and -1 and does nothing.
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
      // A short write counts as a failure and is not continued, so a run that passes has made
      // exactly one call per piece.
      written = ::write(fd, contents.data() + at, kChunk) == static_cast<ssize_t>(kChunk);
    }
    // Inside the timed part on purpose: without it the time could cover little more than filling
    // the page cache.
    written = written && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!written) state.SkipWithError("the plain write failed");
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * contents.size()));
}
// Wall time is reported because CPU time would leave out the waiting in fsync.
BENCHMARK(PlainWrite256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void SealedUpload256MiB(benchmark::State& state) {
  // Started on the first call, ahead of the timed loop, and kept until the process exits.
  static BenchAgent agent;
  if (!agent.ready()) {
    state.SkipWithError("the openssl command or the HTTPS listener was not available");
    return;
  }
  const std::string& contents = contentsOf(256 * kMiB);
  const std::string hash = sha256Hex(contents);
  KeepAliveConnection connection(agent.port());
  const long long heapAtStart = benchLiveBytes.load();
  // The peak restarts from what is live now, so the 256 MiB of contents made above are not
  // counted. Server and phone side share this process, and the counter covers both.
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
    // One chunk is in flight at a time: the next is sealed only after the last was answered as
    // accepted. The offsets run from 0 to 267 911 168, which is 511 × 524 288, and the first
    // refusal ends the loop through sent. The phone's sealing, signing and opening are part of the
    // time.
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
    // After a failed chunk the commit is built but not sent; the empty answer then leads to the
    // error below.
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
  // Decimal megabytes, unlike the MiB of the heap counter: one iteration counts as 268.4 MB, so
  // two in four seconds give about 134 MB/s.
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * contents.size()) / 1e6,
                                              benchmark::Counter::kIsRate);
  state.counters["peak_heap_MiB"] = static_cast<double>(benchPeakBytes.load() - heapAtStart) / kMiB;
}
BENCHMARK(SealedUpload256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// One commit of a fully staged upload, on the writer itself: the time is the hash pass and the
// copy beside the destination (staging each round is left out of the time).
void Commit(benchmark::State& state) {
  // The argument is in MiB: 1 stages two chunks, 256 stages 512.
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * kMiB;
  const std::string& contents = contentsOf(size);
  const std::string hash = sha256Hex(contents);
  V3ItemWriter writer(V3ItemWriterOptions{.index = tree().index, .uploadsDirectory = tree().uploads});
  // The same context goes to the start, the chunks and the commit, so one phone makes the whole
  // upload.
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
    // The only timed step. DoNotOptimize keeps the result in use.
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

// Defines main, so it has to stand outside both namespaces.
BENCHMARK_MAIN();
