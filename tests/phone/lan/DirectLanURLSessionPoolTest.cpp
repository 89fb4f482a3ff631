// The pooled URL sessions: which requests share a session, the bound on the pool, the pin hook of
// a pooled session, and the plain data loader's choice between the pool and the pinned socket.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "phone/lan/DirectLanServerTrustPolicyError.h"
#include "phone/lan/DirectLanURLSessionDataLoader.h"
#include "phone/lan/DirectLanURLSessionPool.h"
#include "platform/net/URLError.h"
#include "support/ScriptedTLSPeer.h"
#include "support/StubHTTPServer.h"

namespace kestrova {
namespace direct_lan_url_session_pool_test {

using Pool = DirectLanURLSessionPool;

DirectLanURLRequest requestTo(std::string url, bool expensive = true) {
  DirectLanURLRequest request;
  request.url = std::move(url);
  request.allowsExpensiveNetworkAccess = expensive;
  request.timeoutInterval = 5;
  return request;
}

const DirectLanServerTrustPolicy noPin{};
const std::string pinText = "AB:" + std::string(62, 'c');

TEST(DirectLanURLSessionPool, KeysTellDestinationsPinsAndFlagsApart) {
  const DirectLanServerTrustPolicy pin{pinText};
  const DirectLanServerTrustPolicy samePinOtherSpelling{"ab" + std::string(62, 'C')};
  struct Case {
    const char* label;
    DirectLanURLRequest left;
    DirectLanServerTrustPolicy leftPolicy;
    DirectLanURLRequest right;
    DirectLanServerTrustPolicy rightPolicy;
    bool shared;
  };
  const Case cases[] = {
      {"host case and path", requestTo("https://Mac.Local:8443/a"), pin, requestTo("https://mac.local:8443/b?x"), pin, true},
      {"expensive flag", requestTo("https://mac.local:8443/a"), pin, requestTo("https://mac.local:8443/a", false), pin, false},
      {"default https port", requestTo("https://mac.local/a"), noPin, requestTo("HTTPS://mac.local:443/"), noPin, true},
      {"http is 80", requestTo("http://mac.local/a"), noPin, requestTo("http://mac.local:80/"), noPin, true},
      {"scheme", requestTo("http://mac.local:443/"), noPin, requestTo("https://mac.local/"), noPin, false},
      {"pin spelling", requestTo("https://mac.local/"), pin, requestTo("https://mac.local/"), samePinOtherSpelling, true},
      {"pin or none", requestTo("https://mac.local/"), pin, requestTo("https://mac.local/"), noPin, false},
      {"only colons is no pin", requestTo("https://mac.local/"), {":::"}, requestTo("https://mac.local/"), noPin, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pool::key(c.left, c.leftPolicy) == Pool::key(c.right, c.rightPolicy), c.shared) << c.label;
    Pool pool;
    const auto first = pool.session(c.left, c.leftPolicy);
    const auto second = pool.session(c.right, c.rightPolicy);
    EXPECT_EQ(first == second, c.shared) << c.label;
    EXPECT_EQ(pool.sessionCount(), c.shared ? 1u : 2u) << c.label;
  }
  const auto bare = Pool::key(requestTo("no scheme here"), noPin);
  EXPECT_EQ(bare.scheme, "");
  EXPECT_EQ(bare.host, "");
  EXPECT_EQ(bare.port, 80);
}

TEST(DirectLanURLSessionPool, TheSeventeenthKeyRetiresEverySessionAndRetiredOnesStillFinish) {
  const testing::StubHTTPServer server([](const auto&) { return testing::StubHTTPServer::Answer{200, "{}"}; });
  Pool pool;
  pool.invalidateAll();
  EXPECT_EQ(pool.sessionCount(), 0u);

  const auto held = pool.session(requestTo(server.url("/")), noPin);
  for (int index = 1; index < 16; ++index) pool.session(requestTo("https://mac-" + std::to_string(index) + ".local/"), noPin);
  EXPECT_EQ(pool.sessionCount(), 16u);
  EXPECT_EQ(pool.session(requestTo(server.url("/other")), noPin), held);
  pool.session(requestTo("https://mac-17.local/"), noPin);
  EXPECT_EQ(pool.sessionCount(), 1u);

  // The session handed out before the overflow still carries a request to its end.
  URLRequest wire;
  wire.url = server.url("/late");
  EXPECT_EQ(held->load(wire, std::chrono::seconds(10)).response.status, 200);
  EXPECT_NE(pool.session(requestTo(server.url("/")), noPin), held);

  pool.invalidateAll();
  EXPECT_EQ(pool.sessionCount(), 0u);
}

TEST(DirectLanURLSessionPool, APinnedSessionTrustsThePinAloneAndSpeaksPlainHTTP11) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  const testing::ScriptedTLSPeer peer(answer, true);
  URLRequest upload;
  upload.method = "POST";
  upload.url = peer.url("/kestrova/v1/upload");
  upload.body = Bytes(4096, 'x');  // large enough that curl would otherwise wait for "100 Continue"

  Pool pool;
  const auto pinned = pool.session(requestTo(upload.url), {peer.pin()});
  const auto loaded = pinned->load(upload, std::chrono::seconds(10));
  EXPECT_EQ(loaded.response.status, 200);
  EXPECT_EQ(textOf(loaded.body), "hello");
  const std::string head = peer.received();
  EXPECT_TRUE(head.starts_with("POST /kestrova/v1/upload HTTP/1.1\r\n")) << head;
  EXPECT_EQ(head.find("Expect"), std::string::npos) << head;

  for (const auto& policy : {DirectLanServerTrustPolicy{std::string(64, 'e')}, noPin}) {
    const testing::ScriptedTLSPeer stranger(answer, true);
    URLRequest get;
    get.url = stranger.url("/");
    try {
      pool.session(requestTo(get.url), policy)->load(get, std::chrono::seconds(10));
      ADD_FAILURE() << "a certificate outside the pin and the trust store was taken";
    } catch (const URLError& error) {
      EXPECT_EQ(error.code(), URLErrorCode::secureConnectionFailed) << error.what();
    }
    EXPECT_EQ(stranger.received(), "");
  }
}

// A machine without a CA store (a fresh minimal install) still reaches a pinned peer: the pin
// needs no store. The store is hidden by an empty mount in a child's own mount namespace. The child
// runs this program anew for the load (the test below, named in its environment): after a fork this
// process's other threads may hold locks (the allocator's among them) that no thread of the child
// would ever release, so the child makes only system calls before it execs.
constexpr const char* pinnedPeerURLVariable = "KESTROVA_TEST_PINNED_PEER_URL";
constexpr const char* pinnedPeerPinVariable = "KESTROVA_TEST_PINNED_PEER_PIN";

TEST(DirectLanURLSessionPool, APinnedSessionNeedsNoCAStoreOnTheMachine) {
  constexpr int cannotMount = 77;
  constexpr int cannotRun = 78;
  const testing::ScriptedTLSPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true);
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) environment.emplace_back(*variable);
  environment.push_back(std::string(pinnedPeerURLVariable) + "=" + peer.url("/"));
  environment.push_back(std::string(pinnedPeerPinVariable) + "=" + peer.pin());
  std::vector<char*> environmentPointers;
  for (auto& variable : environment) environmentPointers.push_back(variable.data());
  environmentPointers.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=DirectLanURLSessionPool.DISABLED_LoadsThePinnedPeerOfItsEnvironment";
  std::string alsoDisabled = "--gtest_also_run_disabled_tests";
  char* arguments[] = {program.data(), filter.data(), alsoDisabled.data(), nullptr};

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/etc/ssl", "tmpfs", 0, nullptr) != 0) {
      ::_exit(cannotMount);
    }
    ::execve(arguments[0], arguments, environmentPointers.data());
    ::_exit(cannotRun);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == cannotMount) GTEST_SKIP() << "no mount namespace to be had here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the pinned load in the child failed (its output is above)";
}

// Run only by the test above, in its child.
TEST(DirectLanURLSessionPool, DISABLED_LoadsThePinnedPeerOfItsEnvironment) {
  const char* url = std::getenv(pinnedPeerURLVariable);
  const char* pin = std::getenv(pinnedPeerPinVariable);
  ASSERT_TRUE(url != nullptr && pin != nullptr) << "run by APinnedSessionNeedsNoCAStoreOnTheMachine only";
  URLRequest get;
  get.url = url;
  Pool pool;
  try {
    EXPECT_EQ(pool.session(requestTo(get.url), {pin})->load(get, std::chrono::seconds(10)).response.status, 200);
  } catch (const URLError& error) {
    ADD_FAILURE() << "the load failed: " << error.what();
  }
}

TEST(DirectLanURLSessionDataLoader, ChoosesThePinnedSocketOrThePoolAndKeepsPlainHTTPLocal) {
  auto& shared = Pool::shared();
  shared.invalidateAll();

  // A pinned https request goes over its own connection, without the body.
  const testing::ScriptedTLSPeer peer("HTTP/1.1 201 Created\r\n\r\nmade", true);
  auto pinnedRequest = requestTo(peer.url("/p"));
  pinnedRequest.httpMethod = "PUT";
  pinnedRequest.httpBody = bytesOf("not sent");
  const auto pinned = DirectLanURLSessionDataLoader::httpData(pinnedRequest, {peer.pin()});
  EXPECT_EQ(pinned.response.statusCode, 201);
  EXPECT_NE(peer.received().find("\r\nContent-Length: 0\r\n"), std::string::npos) << peer.received();
  EXPECT_EQ(shared.sessionCount(), 0u);

  // Plain HTTP with the same pin goes through the pool; a 500 is an answer like any other.
  const testing::StubHTTPServer server([](const auto&) { return testing::StubHTTPServer::Answer{500, "{\"e\":1}"}; });
  const auto failed = DirectLanURLSessionDataLoader::make({peer.pin()})(requestTo(server.url("/x")));
  EXPECT_EQ(failed.response.statusCode, 500);
  EXPECT_EQ(textOf(failed.body), "{\"e\":1}");
  EXPECT_EQ(shared.sessionCount(), 1u);

  // Refusals before anything is sent.
  for (const char* url : {"http://example.com/kestrova/v1/snapshot", "http://203.0.113.7:8080/", "http://[2001:db8::1]/"}) {
    try {
      DirectLanURLSessionDataLoader::httpData(requestTo(url), noPin);
      ADD_FAILURE() << url << " went out in clear";
    } catch (const URLError& error) {
      EXPECT_EQ(error.code(), URLErrorCode::appTransportSecurityRequiresSecureConnection) << url;
      EXPECT_EQ(static_cast<int>(error.code()), -1022);
    }
  }
  EXPECT_THROW(DirectLanURLSessionDataLoader::httpData(requestTo(server.url("/")), {"12:zz"}), DirectLanServerTrustPolicyError);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(shared.sessionCount(), 1u);
  shared.invalidateAll();
}

}  // namespace direct_lan_url_session_pool_test
}  // namespace kestrova
