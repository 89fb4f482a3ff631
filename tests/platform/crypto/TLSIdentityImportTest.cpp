/*
 * Checks the PKCS#12 import end to end against bundles that the real openssl command produces. A
 * maker writes key, certificate and bundle into a temporary folder; the tests read the bundle back
 * as bytes and hand it to a helper that runs the import on a second thread against a fake clock.
 * The helper returns the result together with the pauses the import asked for, so one call shows
 * both the outcome and the retry schedule. The maker has to succeed before a bundle is read, and
 * when it fails the assertion prints what openssl wrote to stderr.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <vector>

#include "platform/crypto/Sha256.h"
#include "platform/crypto/TLSIdentityImport.h"
#include "support/TemporaryFolder.h"
#include "platform/time/Clock.h"

extern char** environ;

namespace kestrova {
namespace tls_identity_import_test {

namespace fs = std::filesystem;
using Import = TLSIdentityImport;

Bytes readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  const std::string text = out.str();
  return Bytes(text.begin(), text.end());
}

// Makes PKCS#12 files with the openssl command, as the agent's setup does. The password travels in
// the environment, never on the command line.
class Pkcs12Maker {
 public:
  // argv and envp hold bare pointers into the strings, so each pointer vector is filled only once
  // its string vector is complete; a later insert could move the strings and leave the pointers
  // dangling. The result is true only if the child started, exited by itself and returned 0.
  bool openssl(std::vector<std::string> arguments, const std::string& password = {}) {
    arguments.insert(arguments.begin(), "openssl");
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.push_back("KESTROVA_TEST_P12_PASSWORD=" + password);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Appending keeps the messages of every command run by this maker, so errors() still shows an
    // earlier command's text after a later one has run.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (folder_ / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t child = 0;
    // If the spawn fails, status stays -1. Its low seven bits are all set, which WIFEXITED on
    // Linux does not take for a normal exit, so the method returns false without having waited.
    int status = -1;
    if (posix_spawnp(&child, "openssl", &actions, nullptr, argv.data(), envp.data()) == 0) {
      // A signal can interrupt the wait, and then status is not yet filled in and the child not
      // yet reaped; only that case is tried again.
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // A P-256 key and a self-signed certificate, bundled with `password`.
  bool makeIdentity(const std::string& password) {
    // The order matters: the second and third commands read the files the first one wrote, and &&
    // stops at the first failure. -nodes leaves key.pem unencrypted, so no command asks for a
    // passphrase, and only the bundle is protected by the password. cert.der is the plain copy the
    // import test compares with.
    return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                    path("key.pem"), "-out", path("cert.pem"), "-subj", "/CN=Kestrova test", "-days", "2"}) &&
           openssl({"x509", "-in", path("cert.pem"), "-outform", "DER", "-out", path("cert.der")}) &&
           openssl({"pkcs12", "-export", "-inkey", path("key.pem"), "-in", path("cert.pem"), "-out",
                    path("identity.p12"), "-passout", "env:KESTROVA_TEST_P12_PASSWORD"},
                   password);
  }

  std::string path(const std::string& name) const { return (folder_ / name).string(); }
  std::string errors() const {
    std::ifstream in(folder_ / "stderr");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  testing::TemporaryFolder folder_;
};

// Runs an import on a thread of its own and answers each pause it sleeps on its clock by moving
// the clock that far, so no pause takes real time. The result and the pauses, in order.
std::pair<Import::Result, std::vector<std::chrono::microseconds>> importAnsweringPauses(ByteView data,
                                                                                      const std::string& password) {
  FakeClock clock;
  // std::launch::async is needed: a deferred task would never report ready, and the loop below
  // would not end. The lambda borrows its captures, which is fine because get() waits for the
  // import before they go.
  auto importing = std::async(std::launch::async, [&] { return Import::importPKCS12(data, password, clock); });
  std::vector<std::chrono::microseconds> pauses;
  // The zero timeout only polls. A round in which nextWait gives no value changes nothing and
  // polls again, so an import that never sleeps ends the loop with an empty list.
  while (importing.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (const auto pause = clock.nextWait(std::chrono::milliseconds(10))) {
      pauses.push_back(*pause);
      clock.advance(*pause);
    }
  }
  return {importing.get(), std::move(pauses)};
}

TEST(TLSIdentityImport, ImportsWhatTheOpensslCommandBundles) {
  Pkcs12Maker maker;
  ASSERT_TRUE(maker.makeIdentity("correct horse")) << maker.errors();
  const auto [result, pauses] = importAnsweringPauses(readBytes(maker.path("identity.p12")), "correct horse");
  // The streamed status is evaluated only when the assertion fails, so std::get does not throw on
  // the passing path.
  ASSERT_TRUE(std::holds_alternative<Import::Imported>(result)) << std::get<Import::Failure>(result).status;
  const TLSIdentity& identity = std::get<Import::Imported>(result).identity;
  // The pin of the imported certificate is the pin of the certificate the command wrote.
  EXPECT_EQ(Sha256::hash(identity.certificateDER()), Sha256::hash(readBytes(maker.path("cert.der"))));
  EXPECT_NE(identity.privateKey(), nullptr);
  EXPECT_TRUE(pauses.empty());
}

TEST(TLSIdentityImport, FailsAfterThreeAttemptsWithTheLastStatus) {
  Pkcs12Maker maker;
  ASSERT_TRUE(maker.makeIdentity("correct horse")) << maker.errors();
  const Bytes bundle = readBytes(maker.path("identity.p12"));
  // -nokeys leaves the private key out, so this bundle opens with its password and still holds no
  // identity.
  ASSERT_TRUE(maker.openssl({"pkcs12", "-export", "-nokeys", "-in", maker.path("cert.pem"), "-out",
                             maker.path("certificate-only.p12"), "-passout", "env:KESTROVA_TEST_P12_PASSWORD"},
                            "pw"))
      << maker.errors();
  Bytes truncated = bundle;
  // Half the file is cut off, so the outer DER length promises more bytes than are there.
  truncated.resize(truncated.size() / 2);

  struct Case {
    const char* label;
    Bytes data;
    std::string password;
    std::int32_t status;
  };
  // The retry does not depend on the cause: input that can never decode goes through the same
  // three attempts as a wrong password, and each row expects the same two pauses.
  const Case cases[] = {
      {"wrong password", bundle, "battery staple", Import::statusAuthFailed},
      {"empty password", bundle, "", Import::statusAuthFailed},
      {"damaged bytes", truncated, "correct horse", Import::statusDecode},
      {"not PKCS#12 at all", bytesOf("hello"), "correct horse", Import::statusDecode},
      {"a certificate without its key", readBytes(maker.path("certificate-only.p12")), "pw", Import::statusItemNotFound},
  };
  for (const auto& testCase : cases) {
    const auto [result, pauses] = importAnsweringPauses(testCase.data, testCase.password);
    ASSERT_TRUE(std::holds_alternative<Import::Failure>(result)) << testCase.label;
    EXPECT_EQ(std::get<Import::Failure>(result).status, testCase.status) << testCase.label;
    // Three attempts: 50 ms after the first, 200 ms after the second, none after the third.
    EXPECT_EQ(pauses, (std::vector<std::chrono::microseconds>{std::chrono::microseconds(50000),
                                                                       std::chrono::microseconds(200000)}))
        << testCase.label;
  }
}

}  // namespace tls_identity_import_test
}  // namespace kestrova
