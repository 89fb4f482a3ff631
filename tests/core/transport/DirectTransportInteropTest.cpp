/*
 * Messages cross a process boundary here, so both the sealing and the encodings are compared with
 * another implementation. The fixture first looks for a python that can import the package and
 * skips the tests if there is none. Each exchange then writes a JSON request into a temporary
 * folder, runs the peer on it and reads a JSON result back, with bytes carried as base64. One test
 * opens what the peer sealed, one lets the peer open what was sealed here, and one compares a
 * derived key.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "TransportTestSupport.h"
#include "core/transport/DirectTransportClientKeys.h"
#include "core/transport/DirectTransportCrypto.h"
#include "core/transport/DirectTransportLabels.h"
#include "platform/encoding/Base64.h"
#include "platform/json/Json.h"
#include "support/TemporaryFolder.h"

// POSIX leaves this declaration to the program. It is handed to the child so that it runs with the
// test's own environment.
extern char** environ;

// Checks our sealing against an independent peer (tools/direct_transport_peer.py over python's
// `cryptography` package): crypto that is self-consistent but wrong opens its own envelopes and
// fails here.

namespace kestrova {
namespace direct_transport_interop_test {

using namespace transport_test;
namespace fs = std::filesystem;

// A status of -1 means that the program did not start or did not exit by itself; otherwise it is
// the exit code.
struct Outcome {
  int status = -1;
  std::string errorOutput;
};

// Runs a program with an argument vector (no shell), its standard error kept in a file.
Outcome run(const std::vector<std::string>& arguments, const fs::path& errorFile) {
  std::vector<char*> argv;
  // The pointers borrow the strings in arguments, which outlive the spawn. The cast is needed
  // because the call takes char* and not const char*; the null pointer added after the loop ends
  // the list.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = 0;
  Outcome outcome;
  // Returns an error number instead of setting errno. A name without a slash, such as "python3",
  // is looked up in PATH; "/usr/bin/python3" is used as it stands.
  if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so only that error is tried
    // again.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit code exists only after a normal exit: a failed import gives 1, a child killed by a
    // signal gives -1.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // Read after the wait, when the child has written all it will. If the file was not created, the
  // text stays empty.
  std::ifstream errors(errorFile);
  std::stringstream text;
  text << errors.rdbuf();
  outcome.errorOutput = text.str();
  return outcome;
}

class DirectTransportInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The system python first: Debian's package installs `cryptography` there.
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
      // Importing the module tests the interpreter and the package in one go; either one missing
      // gives a status other than 0.
      if (run({candidate, "-c", "import cryptography.hazmat.primitives.ciphers.aead"}, folder_ / "probe").status == 0) {
        python_ = candidate;
        break;
      }
    }
    // Skipping in SetUp keeps the test body from running, so peer can count on python_ being set.
    if (python_.empty()) GTEST_SKIP() << "no python3 with the cryptography package";
  }

  // Runs one exchange in the given mode. A failed run is reported here with the peer's error
  // output and returns null, so callers check for null before they read fields.
  JsonValue peer(const std::string& mode, const JsonValue& request) {
    const fs::path requestFile = folder_ / "request.json";
    const fs::path resultFile = folder_ / "result.json";
    // The unnamed stream is closed at the end of this statement, so the request is complete on
    // disk before the peer starts.
    std::ofstream(requestFile) << JsonWriter::write(request, JsonFormat{});
    const Outcome outcome = run({python_, std::string(KESTROVA_TOOLS_DIR) + "/direct_transport_peer.py", mode,
                                 requestFile.string(), resultFile.string()},
                                folder_ / "stderr");
    EXPECT_EQ(outcome.status, 0) << mode << ": " << outcome.errorOutput;
    std::ifstream result(resultFile);
    std::stringstream text;
    text << result.rdbuf();
    // The status decides before the text is parsed: a second call in one test uses the same file
    // names, and a result left from the first must not pass for the second.
    return outcome.status == 0 ? JsonParser::parse(text.str()) : JsonValue();
  }

  static JsonValue base64(ByteView bytes) { return JsonValue::string(Base64::encode(bytes)); }
  // The key must be present and hold valid base64, so callers first make sure that the object is
  // not null.
  static Bytes bytesAt(const JsonValue& object, std::string_view key) { return *Base64::decode(object.find(key)->asString()); }

  testing::TemporaryFolder folder_;
  std::string python_;
};

// A long path with non-ASCII text and the largest sequence number exercise the binding text fully.
DirectTransportMessageContext interopContext() {
  // The two escaped bytes are one UTF-8 letter. The literal is split after them because "be" are
  // hex digits and would be read as part of the escape. The number is 2^64 - 1, which a double
  // would round to 2^64.
  return DirectTransportMessageContext("put", "/kestrova/v3/upload/Fotos/\xc3\x9c" "ber " + std::string(300, 'x'),
                                       "application/octet-stream", 18446744073709551615ull);
}

Bytes interopPlaintext() {
  Bytes plaintext(100000);
  for (std::size_t index = 0; index < plaintext.size(); ++index) plaintext[index] = static_cast<std::uint8_t>(index * 31);
  return plaintext;
}

// Adds the identity to whatever the builder already holds and builds it, so a caller's own fields
// have to be added before.
JsonValue identityFields(JsonObjectBuilder& builder) {
  return builder.add("sessionID", session()).add("senderDeviceID", phone()).add("recipientDeviceID", mac())
      .add("context", interopContext()).build();
}

TEST_F(DirectTransportInterop, WeOpenWhatThePeerSealsInBothForms) {
  const auto agentKey = P256PrivateKey::generate();
  JsonFormat format;
  JsonObjectBuilder request(format);
  // The peer gets only the public key; the private half stays here for opening.
  request.add("recipientPublicKey", agentKey.publicKey().rawRepresentation()).add("plaintext", interopPlaintext());
  const JsonValue sealed = peer("seal", identityFields(request));
  ASSERT_FALSE(sealed.isNull());

  const Bytes json = bytesOf(sealed.find("json")->asString());
  EXPECT_EQ(DirectTransportCrypto::open(json, agentKey, session(), phone(), mac(), interopContext()),
            interopPlaintext());
  const auto fromBinary =
      DirectTransportCrypto::decodeEnvelope(bytesAt(sealed, "binary"), DirectTransportEnvelopeEncoding::binary);
  // Both forms must decode to the same message, so a field that one form loses or changes is found
  // even where opening would not notice it.
  EXPECT_EQ(fromBinary, DirectTransportCrypto::decodeEnvelope(json));
  EXPECT_EQ(DirectTransportCrypto::open(fromBinary, agentKey, session(), phone(), mac(), interopContext()),
            interopPlaintext());
}

TEST_F(DirectTransportInterop, ThePeerOpensWhatWeSealInBothForms) {
  const auto phoneKey = P256PrivateKey::generate();
  // Sealed once and encoded twice, so if only one form fails, the fault lies in the encoding and
  // not in the sealing.
  const auto message = DirectTransportCrypto::sealMessage(interopPlaintext(), session(), phone(), mac(),
                                                          phoneKey.publicKey().rawRepresentation(), interopContext());
  for (const DirectTransportEnvelopeEncoding encoding :
       {DirectTransportEnvelopeEncoding::json, DirectTransportEnvelopeEncoding::binary}) {
    JsonFormat format;
    JsonObjectBuilder expected(format);
    JsonObjectBuilder request(format);
    request.add("envelope", DirectTransportCrypto::encodeEnvelope(message, encoding))
        .add("encoding", std::string(encoding.rawValue()))
        .add("privateKey", phoneKey.rawRepresentation())
        .add("expected", identityFields(expected));
    const JsonValue opened = peer("open", request.build());
    ASSERT_FALSE(opened.isNull()) << encoding.rawValue();
    EXPECT_EQ(bytesAt(opened, "plaintext"), interopPlaintext()) << encoding.rawValue();
  }
}

TEST_F(DirectTransportInterop, ThePeerDerivesTheSameAgreementKey) {
  const Bytes stored = P256PrivateKey::generate().rawRepresentation();
  JsonFormat format;
  // Salt and info are sent along, so the peer repeats the derivation with the same labels.
  // Comparing public keys is enough, since equal public keys come from equal private ones.
  const JsonValue derived = peer("derive-agreement",
                                 JsonObjectBuilder(format)
                                     .add("storedKey", stored)
                                     .add("salt", std::string(DirectTransportLabels::agreementKeyDerivationSalt))
                                     .add("info", std::string(DirectTransportLabels::agreementKeyDerivationInfo))
                                     .build());
  ASSERT_FALSE(derived.isNull());
  EXPECT_EQ(bytesAt(derived, "publicKey"), DirectTransportClientKeys::agreementPublicKeyRawRepresentation(stored));
}

}  // namespace direct_transport_interop_test
}  // namespace kestrova
