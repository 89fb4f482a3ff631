/*
 * Creates the agent's TLS identity with the real openssl and checks the stored bundle, its
 * password file and the returned pin. Every test starts from ensure(), which makes an identity or
 * keeps the one in the temporary home. The recording runner tells the two apart, since creation
 * takes three commands and reuse takes none. The pin is also computed separately from the bundle,
 * so it is not merely compared with itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "SetupTestSupport.h"
#include "agent/setup/AgentSetup.h"
#include "agent/setup/AgentSetupError.h"
#include "platform/files/WholeFile.h"

namespace kestrova {
namespace agent_setup_tls_test {

using testing::TemporaryFolder;

// The pin as independent tools compute it: the certificate out of the bundle, as DER, through
// sha256sum.
std::string pinByTools(const AgentSetupPaths& paths, const std::string& password) {
  SpawnCommandRunner runner;
  Command extract{{"openssl", "pkcs12", "-in", paths.p12File().string(), "-nokeys", "-clcerts", "-passin", "env:P12_PASS"},
                  {{"P12_PASS", password}}};
  const CommandResult pem = runner.run(extract);
  EXPECT_TRUE(pem.succeeded()) << pem.standardError;
  // The pin covers the DER bytes, not the PEM text, so the certificate is converted before it is
  // hashed.
  Command toDER{{"openssl", "x509", "-outform", "der"}};
  toDER.standardInput = pem.standardOutput;
  const CommandResult der = runner.run(toDER);
  EXPECT_TRUE(der.succeeded()) << der.standardError;
  Command digest{{"sha256sum"}};
  digest.standardInput = der.standardOutput;
  const CommandResult sum = runner.run(digest);
  // sha256sum prints a file name after the digest; the first 64 characters are the digest in hex.
  return sum.standardOutput.substr(0, 64);
}

class TLSIdentitySetup : public ::testing::Test {
 protected:
  std::string ensure() { return AgentSetup::ensureTLSIdentity(paths_, "/usr/bin/openssl", runner_); }
  // The file holds 48 hex digits and a newline, which is not part of the password.
  std::string password() const { return testing::readFile(paths_.p12PasswordFile()).substr(0, 48); }

  // The two folders must stay above runtimeVariable_ and paths_, which are initialised from their
  // paths.
  TemporaryFolder home_;
  TemporaryFolder runtime_;
  testing::ScopedEnvironment runtimeVariable_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  AgentSetupPaths paths_ = AgentSetupPaths::make(home_.path().string(), std::nullopt, std::nullopt);
  testing::RecordingRunner runner_;
};

TEST_F(TLSIdentitySetup, CreatesAnIdentityOnceAndKeepsIt) {
  const std::string pin = ensure();
  EXPECT_EQ(pin.size(), 64u);
  EXPECT_TRUE(testing::isLowerHex(pin)) << pin;
  EXPECT_EQ(testing::permissionsOf(paths_.p12File()), 0600u);
  EXPECT_EQ(testing::permissionsOf(paths_.p12PasswordFile()), 0600u);
  const std::string passwordFile = testing::readFile(paths_.p12PasswordFile());
  ASSERT_EQ(passwordFile.size(), 49u);
  EXPECT_TRUE(testing::isLowerHex(passwordFile.substr(0, 48)));
  EXPECT_EQ(passwordFile.back(), '\n');
  // The working folder that held the key during creation is gone again.
  EXPECT_TRUE(std::filesystem::is_empty(runtime_.path()));
  EXPECT_EQ(pinByTools(paths_, password()), pin);

  // A second run returns the same pin, changes nothing in the home and runs no command, so the
  // count stays at three.
  const auto before = testing::snapshotOf(home_.path());
  EXPECT_EQ(ensure(), pin);
  EXPECT_EQ(testing::snapshotOf(home_.path()), before);
  EXPECT_EQ(runner_.commands().size(), 3u);
}

// Other processes can list command lines, so the password reaches openssl through the environment.
// "pass:" is the prefix openssl uses for a password written directly as an argument.
TEST_F(TLSIdentitySetup, RunsTheThreeStepsWithThePasswordOffTheCommandLine) {
  ensure();
  const auto commands = runner_.commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].arguments[1], "ecparam");
  EXPECT_EQ(commands[1].arguments[1], "req");
  EXPECT_EQ(commands[2].arguments[1], "pkcs12");
  const std::string secret = password();
  for (const auto& command : commands) {
    for (const auto& argument : command.arguments) {
      EXPECT_EQ(argument.find(secret), std::string::npos) << argument;
      EXPECT_EQ(argument.find("pass:"), std::string::npos) << argument;
    }
  }
  // Only the step that writes the bundle gets the password, as its single extra variable.
  ASSERT_EQ(commands[2].environment.size(), 1u);
  EXPECT_EQ(commands[2].environment[0].second, secret);
  EXPECT_TRUE(commands[0].environment.empty());
  EXPECT_TRUE(commands[1].environment.empty());
  // The key and the configuration lay in a private folder under $XDG_RUNTIME_DIR.
  const std::filesystem::path keyFile = commands[0].arguments.back();
  // Two steps up from the key file: first its private folder, then the runtime directory.
  EXPECT_EQ(keyFile.parent_path().parent_path(), runtime_.path());
  // rfind with position 0 matches only at the start, which makes this a prefix test.
  EXPECT_EQ(keyFile.parent_path().filename().string().rfind("darrowin-tls-", 0), 0u);
}

TEST_F(TLSIdentitySetup, WritesTheRequestConfigurationItsCertificateShows) {
  ensure();
  SpawnCommandRunner runner;
  // The path is passed as "$1" and not pasted into the script, so the shell does not interpret its
  // characters. The expected strings follow openssl's text output, including its spacing.
  Command show{{"sh", "-c",
                "openssl pkcs12 -in \"$1\" -nokeys -clcerts -passin env:P12_PASS | openssl x509 -noout -text", "sh",
                paths_.p12File().string()},
               {{"P12_PASS", password()}}};
  const std::string text = runner.run(show).standardOutput;
  for (const char* expected : {"Subject: CN = Darrowin", "CA:FALSE", "Digital Signature, Key Agreement",
                               "TLS Web Server Authentication", "DNS:localhost, IP Address:127.0.0.1", "prime256v1"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
}

// Blank lines and spaces around the password are ignored when it is read, so the bundle still
// opens and no command is run.
TEST_F(TLSIdentitySetup, KeepsTheIdentityWhenThePasswordHasBlanksAround) {
  const std::string pin = ensure();
  const std::string secret = password();
  std::filesystem::remove(paths_.p12PasswordFile());
  {
    // The inner block closes the stream, so the text is on disk before ensure() reads it.
    std::ofstream out(paths_.p12PasswordFile());
    out << "\n\n  " << secret << " \n\n";
  }
  EXPECT_EQ(ensure(), pin);
  EXPECT_EQ(runner_.commands().size(), 3u);
}

// The rounds build on each other: each one damages the identity that the previous round created,
// and `pin` moves along so that the comparison is with the latest one.
TEST_F(TLSIdentitySetup, MakesANewIdentityWhenTheStoredOneDoesNotOpen) {
  const struct {
    const char* name;
    void (*damage)(const AgentSetupPaths&);
  } cases[] = {
      {"password removed", [](const AgentSetupPaths& paths) { std::filesystem::remove(paths.p12PasswordFile()); }},
      {"bundle replaced by garbage",
       [](const AgentSetupPaths& paths) { std::ofstream(paths.p12File(), std::ios::trunc) << "garbage"; }},
      {"another password", [](const AgentSetupPaths& paths) { std::ofstream(paths.p12PasswordFile()) << "0000\n"; }},
  };
  std::string pin = ensure();
  for (const auto& c : cases) {
    c.damage(paths_);
    const std::string renewed = ensure();
    EXPECT_NE(renewed, pin) << c.name;
    // Opening the new bundle with the new password file shows that the two were replaced together.
    EXPECT_EQ(pinByTools(paths_, password()), renewed) << c.name;
    pin = renewed;
  }
}

// An unreadable bundle raises an error instead of giving an empty pin.
TEST(AgentSetupCertificatePin, RefusesWhatDoesNotOpen) {
  const std::string garbage = "not a bundle";
  EXPECT_THROW(AgentSetup::certificatePin(ByteView(reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size()),
                                          "x"),
               AgentSetupError);
}

}  // namespace agent_setup_tls_test
}  // namespace kestrova
