/*
 * Runs a Python program as the other side of the protocol, so an error shared by this code's own
 * signer and verifier can't hide. The fixture finds a usable interpreter and exchanges JSON files
 * with it. One test has the peer sign a request that is verified here; the other signs an answer
 * here and asks the peer for a verdict. Where no suitable Python is installed, the tests are
 * skipped.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "PairedTestSupport.h"
#include "TransportTestSupport.h"
#include "core/transport/DirectPairedRequestAuth.h"
#include "core/transport/DirectTransportCrypto.h"
#include "core/transport/DirectTransportHTTP.h"
#include "core/transport/DirectTransportLabels.h"
#include "core/transport/DirectTransportResponseAuth.h"
#include "platform/encoding/Base64.h"
#include "platform/json/Json.h"

// POSIX leaves this declaration to the program. It is passed on below so that the child gets the
// same environment.
extern char** environ;

// Checks paired-request signatures and answer signatures against an independent peer
// (tools/paired_request_peer.py over python's `cryptography` package).

namespace kestrova {
namespace paired_request_interop_test {

using namespace paired_test;
using transport_test::mac;
using transport_test::phone;
using transport_test::session;

// Returns the program's exit code, or -1 when it couldn't be started or was ended by a signal. No
// shell is involved, so arguments need no quoting.
int runProgram(const std::vector<std::string>& arguments, const std::filesystem::path& errorFile) {
  std::vector<char*> argv;
  // posix_spawnp asks for non-const pointers. They point into arguments, which outlives the call,
  // and the list must end with a null pointer.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Truncated on each run, so the file holds only the last program's error text.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = 0;
  // If the spawn fails this value stays, and its low bits don't read as a normal exit, so the
  // function returns -1.
  int status = -1;
  if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    // A signal can interrupt the wait before the child has ended; only then is it repeated.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PairedRequestInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed path is tried first; the bare name is looked up through PATH.
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
      // An interpreter alone isn't enough, so the probe imports the module the peer depends on and
      // counts only exit code 0.
      if (runProgram({candidate, "-c", "import cryptography.hazmat.primitives.asymmetric.ec"}, folder_ / "probe") == 0) {
        python_ = candidate;
        break;
      }
    }
    // Skipping in SetUp also keeps the test body from running, so peer is never called with an
    // empty program name.
    if (python_.empty()) GTEST_SKIP() << "no python3 with the cryptography package";
  }

  // Request and result travel through files with fixed names in the test's folder, so calls must
  // follow one another. On failure the test is marked failed with the peer's error text, and a
  // null value comes back; callers check for it before looking up members.
  JsonValue peer(const std::string& mode, const JsonValue& request) {
    writeFile(folder_ / "request.json", JsonWriter::write(request, JsonFormat{}));
    const int status = runProgram({python_, std::string(KESTROVA_TOOLS_DIR) + "/paired_request_peer.py", mode,
                                   (folder_ / "request.json").string(), (folder_ / "result.json").string()},
                                  folder_ / "stderr");
    EXPECT_EQ(status, 0) << mode << ": " << readFile(folder_ / "stderr");
    return status == 0 ? JsonParser::parse(readFile(folder_ / "result.json")) : JsonValue();
  }

  TemporaryFolder folder_;
  std::string python_;
};

TEST_F(PairedRequestInterop, WeVerifyARequestThePeerSigned) {
  const auto phoneKey = P256PrivateKey::generate();
  // The escapes, the non-ASCII body and the accented device ID below would expose a side that
  // decodes, re-encodes or normalises text before hashing it.
  const std::string target = "/kestrova/v3/upload?name=%C3%9Cber%2Fx";
  const Bytes body = bytesOf("chunk \xe2\x9c\x93");
  const std::int64_t timestamp = 1'700'000'123;
  JsonFormat format;
  // The method goes out in lower case and is verified as PUT. The sequence is the largest 64-bit
  // value; a side that took it through a double would get 18446744073709551616 and sign another
  // text.
  const JsonValue signedHeaders = peer("sign-request", JsonObjectBuilder(format)
                                                           .add("privateKey", phoneKey.rawRepresentation())
                                                           .add("label", std::string(DirectTransportLabels::pairedRequest))
                                                           .add("method", std::string("put"))
                                                           .add("target", target)
                                                           .add("sequence", std::uint64_t{18446744073709551615ull})
                                                           .add("timestamp", timestamp)
                                                           .add("body", body)
                                                           .add("deviceID", std::string("phone-\xc3\xa9"))
                                                           .build());
  ASSERT_FALSE(signedHeaders.isNull());
  DirectTransportOutgoingRequest sent;
  // The peer's headers are taken over as they are; the sequence header is set separately
  // afterwards.
  for (const auto& member : signedHeaders.find("headers")->asObject()) sent.setValue(member.key, member.value.asString());
  sent.setValue(DirectTransportHTTP::sequenceHeader, "18446744073709551615");

  DirectPairedRequestReplayGuard* noGuard = nullptr;
  // The clock stands 30 seconds after the signed timestamp, well below the 300 given before it.
  EXPECT_TRUE(DirectPairedRequestAuth::verify("PUT", target, body, receivedHeaders(sent), DeviceID("phone-\xc3\xa9"),
                                              phoneKey.publicKey().rawRepresentation(), 300,
                                              dates::fromWholeSeconds(timestamp + 30), noGuard));
}

TEST_F(PairedRequestInterop, ThePeerVerifiesAnAnswerWeSigned) {
  const auto macIdentity = P256PrivateKey::generate();
  const Bytes requestBody = bytesOf("{\"path\":\"a\"}");
  // The peer gets the session and device IDs only from these headers, while the binding below
  // takes them as arguments. The blanks around the timestamp must be trimmed on both sides for the
  // digests to agree.
  const std::map<std::string, std::string> requestHeaders = {
      {"x-kestrova-session-id", session().rawValue()},
      {"x-kestrova-sender-device-id", phone().rawValue()},
      {"x-kestrova-recipient-device-id", mac().rawValue()},
      {"x-kestrova-auth-timestamp", " 1700000000\t"},
      {"range", "bytes=100-199"},
      {"x-kestrova-upload-offset", "4096"},
  };
  // The target keeps its query and its %2F, whereas the message context below names the path
  // alone.
  const DirectTransportRequestBinding binding("post", "/kestrova/v1/content?path=a%2Fb", 77, requestBody,
                                             requestHeaders, session(), phone(), mac());
  // The recipient's private key is dropped at once, so nobody can open this message. That is
  // enough here: the signature covers the sealed form, not the plain text.
  auto message = DirectTransportCrypto::sealMessage(
      bytesOf("partial content"), session(), mac(), phone(), P256PrivateKey::generate().publicKey().rawRepresentation(),
      DirectTransportMessageContext("POST", "/kestrova/v1/content", "application/octet-stream", 77));
  const DirectTransportResponseMetadata metadata(206, "bytes 100-199/1000", "\"v1\"");
  DirectTransportResponseAuth::sign(message, binding, metadata, macIdentity);

  // Builds the whole question anew and varies only the status, so a different verdict can have no
  // other cause.
  auto ask = [&](int status) {
    JsonFormat format;
    JsonValue::Object headerMembers;
    for (const auto& [name, value] : requestHeaders) headerMembers.push_back({name, JsonValue::string(value)});
    const JsonValue request = JsonObjectBuilder(format)
                                  .add("method", std::string("post"))
                                  .add("target", std::string("/kestrova/v1/content?path=a%2Fb"))
                                  .add("sequence", std::uint64_t{77})
                                  .add("body", requestBody)
                                  .add("headers", JsonValue::object(std::move(headerMembers)))
                                  .build();
    // Content-Range has a leading blank that the signed metadata lacks, so the peer must trim it
    // to arrive at the same text.
    const JsonValue response =
        JsonObjectBuilder(format)
            .add("status", status)
            .add("headers", JsonValue::object({{"Content-Range", JsonValue::string(" bytes 100-199/1000")},
                                               {"ETag", JsonValue::string("\"v1\"")}}))
            .build();
    // The labels are sent along from the shared constants, so what is compared is how the texts
    // are put together.
    const JsonValue labels = JsonObjectBuilder(format)
                                 .add("binding", std::string(DirectTransportLabels::requestBinding))
                                 .add("sealed", std::string(DirectTransportLabels::sealedDigest))
                                 .add("signature", std::string(DirectTransportLabels::responseSignature))
                                 .build();
    return peer("verify-response",
                JsonObjectBuilder(format)
                    .add("envelope", textOf(DirectTransportCrypto::encodeEnvelope(message)))
                    .add("request", request)
                    .add("response", response)
                    .add("labels", labels)
                    .add("macIdentityPublicKey", macIdentity.publicKey().rawRepresentation())
                    .build());
  };

  const JsonValue verdict = ask(206);
  ASSERT_FALSE(verdict.isNull());
  EXPECT_TRUE(verdict.find("valid")->asBool());
  // Both sides derive the ID from the same public key, so this also compares how they shorten the
  // hash.
  EXPECT_EQ(verdict.find("keyID")->asString(), message.macIdentityKeyID);
  // The peer is no pushover: the same answer relabelled 200 fails there too.
  const JsonValue relabelled = ask(200);
  // Checked first so that a peer that crashed can't pass for one that answered no: a value here
  // means it ended normally with a verdict.
  ASSERT_FALSE(relabelled.isNull());
  EXPECT_FALSE(relabelled.find("valid")->asBool());
}

}  // namespace paired_request_interop_test
}  // namespace kestrova
