/*
 * Runs a Python peer as a child process to cross-check pairing messages in both directions. The
 * fixture writes a task as JSON into a temporary folder, starts the peer in a given mode and
 * parses the result file it leaves behind. The test first has the peer check a request, then a
 * tampered copy, and last has it sign an answer to the untouched request, which is verified here.
 * Without a python3 that can import the needed module, the test is skipped instead of failing.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "PairingTestSupport.h"
#include "core/pairing/DirectPairRequest.h"
#include "core/pairing/DirectPairResponse.h"
#include "core/pairing/DirectPairingProtocolError.h"
#include "core/transport/DirectPairingLabels.h"
#include "platform/json/Json.h"
#include "support/TemporaryFolder.h"

// POSIX leaves the declaration of this variable to the program. Passing it to the child lets
// python3 see the same environment as the test.
extern char** environ;

// Checks the pair request we build and the answer check we run against an independent peer
// (tools/pairing_peer.py over python's `cryptography` package).

namespace kestrova {
namespace pairing_interop_test {

using namespace pairing_test;

// Returns the child's exit code, or -1 if it could not be started or was ended by a signal.
// Standard output is discarded and standard error goes to errorFile, so a caller can quote it in a
// failure message.
int runProgram(const std::vector<std::string>& arguments, const std::filesystem::path& errorFile) {
  std::vector<char*> argv;
  // The pointers borrow the strings in arguments, which outlive the spawn. The cast is needed only
  // because posix_spawnp takes char* const[].
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  // The argument vector must end in a null pointer, since no count is passed.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // O_TRUNC matters because the same error file is reused between peer calls: the text left in it
  // belongs to the latest run only.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = 0;
  int status = -1;
  // posix_spawnp searches PATH for argv[0] and reports failure through its return value, not
  // errno. On failure status keeps its initial -1, which does not read as a normal exit, so the
  // function returns -1.
  if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    // A signal can interrupt the wait before the child has ended. Without the retry, status would
    // still be -1 and a successful run would look like a failure.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PairingInterop : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp keeps the test body from running, so the body can take a working
  // interpreter for granted.
  void SetUp() override {
    if (runProgram({"python3", "-c", "import cryptography.hazmat.primitives.asymmetric.ec"}, folder_.path() / "probe") != 0) {
      GTEST_SKIP() << "no python3 with the cryptography package";
    }
  }

  // Blocks until the peer has finished. A null value stands for a failed run, so callers check
  // isNull() before looking up fields.
  JsonValue peer(const std::string& mode, const JsonValue& task) {
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // task.json before the child opens it; a named stream still open here could leave the peer
    // reading a partial file.
    std::ofstream(folder_.path() / "task.json", std::ios::trunc) << JsonWriter::write(task, JsonFormat{});
    const int status = runProgram({"python3", std::string(KESTROVA_TOOLS_DIR) + "/pairing_peer.py", mode,
                                   (folder_.path() / "task.json").string(), (folder_.path() / "result.json").string()},
                                  folder_.path() / "stderr");
    // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // here and the caller stops on the null result.
    EXPECT_EQ(status, 0) << mode << ": " << testing::readFile(folder_.path() / "stderr");
    // The result is read only after exit code 0, so a result.json left by an earlier call is not
    // mistaken for this one's answer.
    return status == 0 ? JsonParser::parse(testing::readFile(folder_.path() / "result.json")) : JsonValue();
  }

  testing::TemporaryFolder folder_;
};

TEST_F(PairingInterop, PeerAcceptsTheRequestWeMakeAndWeAcceptTheAnswerItSigns) {
  // The names hold accented and typographic characters and a slash, so both sides must agree on
  // the text encoding and escaping that go into the proof, the signature and the digest.
  const auto request = DirectPairRequest::make(fixedInvitation(), DeviceID("phone-\u00e9-42"), "Ada\u2019s iPhone / 15",
                                               PlatformKind::iPhone, phonePrivateKey());
  const JsonFormat format = DirectPairRequest::jsonFormat();
  const JsonValue requestJson = encodeJson(request, format);

  const JsonValue checked = peer("check-request", JsonObjectBuilder(format)
                                                      .add("requestLabel", std::string(DirectPairingLabels::request))
                                                      .add("code", fixedCode())
                                                      .add("request", requestJson)
                                                      .build());
  ASSERT_FALSE(checked.isNull());
  EXPECT_TRUE(checked.find("proofValid")->asBool());
  EXPECT_TRUE(checked.find("signatureValid")->asBool());
  EXPECT_EQ(checked.find("requestDigest")->asString(), request.requestDigestHex());

  // Only the display name changes; the proof and signature are still those of the original
  // request. Both must now fail, which shows that each of them covers the name.
  DirectPairRequest tampered = request;
  tampered.displayName += ".";
  const JsonValue refused = peer("check-request", JsonObjectBuilder(format)
                                                      .add("requestLabel", std::string(DirectPairingLabels::request))
                                                      .add("code", fixedCode())
                                                      .add("request", encodeJson(tampered, format))
                                                      .build());
  ASSERT_FALSE(refused.isNull());
  EXPECT_FALSE(refused.find("proofValid")->asBool());
  EXPECT_FALSE(refused.find("signatureValid")->asBool());

  // The peer signs for the original requestJson with the private key whose public half is in the
  // fixed invitation. The pairing time lies 500 seconds before the invitation's expiry.
  const JsonValue answerJson = peer("sign-response", JsonObjectBuilder(format)
                                                         .add("requestLabel", std::string(DirectPairingLabels::request))
                                                         .add("responseLabel", std::string(DirectPairingLabels::response))
                                                         .add("request", requestJson)
                                                         .add("macIdentityPrivateKey", macIdentityKey().rawRepresentation())
                                                         .add("macDeviceID", std::string("mac-7F3A"))
                                                         .add("macDisplayName", std::string("Studio Mac \u2014 Ada"))
                                                         .add("sessionID", std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"))
                                                         .add("pairedAt", std::int64_t{1'700'000'100})
                                                         .build());
  ASSERT_FALSE(answerJson.isNull());
  const auto answer = JsonReader(answerJson, format).get<DirectPairResponse>();
  EXPECT_NO_THROW(answer.verify(request, fixedInvitation().macIdentityPublicKey));
  // The same answer must not verify against the tampered request, so an answer is bound to the
  // exact request it was signed for.
  EXPECT_THROW(answer.verify(tampered, fixedInvitation().macIdentityPublicKey), DirectPairingProtocolError);
  // The other arguments are throwaway values that differ from the peer's, yet the key IDs must
  // agree: the ID has to follow from the identity key alone, computed alike on both sides.
  EXPECT_EQ(answer.macIdentityKeyID, DirectPairResponse::makeSigned(request, DeviceID("m"), "", DirectTransportSessionID("s"),
                                                                    Date(), macIdentityKey())
                                         .macIdentityKeyID);
}

}  // namespace pairing_interop_test
}  // namespace kestrova
