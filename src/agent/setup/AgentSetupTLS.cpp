#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "agent/setup/AgentSetup.h"
#include "agent/setup/AgentSetupError.h"
#include "platform/crypto/Sha256.h"
#include "platform/crypto/TLSIdentityImport.h"
#include "platform/encoding/Hex.h"
#include "platform/files/DurableSync.h"
#include "platform/files/WholeFile.h"

namespace kestrova {
namespace {

constexpr std::string_view kRequestConfiguration =
    "[req]\n"
    "distinguished_name = dn\n"
    "x509_extensions = v3_req\n"
    "prompt = no\n"
    "[dn]\n"
    "CN = Darrowin\n"
    "[v3_req]\n"
    "basicConstraints = critical,CA:FALSE\n"
    "keyUsage = critical,digitalSignature,keyAgreement\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectKeyIdentifier = hash\n"
    "subjectAltName = DNS:localhost,IP:127.0.0.1\n";

// The name of the child's variable that carries the bundle password ("-passout env:...").
constexpr const char* kPasswordVariable = "KESTROVA_TLS_BUNDLE_PASSWORD";

[[noreturn]] void failTLSSetup(int error, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// A private folder for the key while it exists only as PEM; removed with its contents on every
// way out. $XDG_RUNTIME_DIR is memory-backed and the user's own, so the key need not touch a disk.
class KeyWorkFolder {
 public:
  KeyWorkFolder() {
    std::filesystem::path base;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/' &&
                                                               ::access(runtime, W_OK | X_OK) == 0) {
      base = runtime;
    } else {
      base = std::filesystem::temp_directory_path();
    }
    std::string pattern = (base / "darrowin-tls-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) failTLSSetup(errno, "cannot create the folder", pattern);
    path_ = pattern;
  }
  ~KeyWorkFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  KeyWorkFolder(const KeyWorkFolder&) = delete;
  KeyWorkFolder& operator=(const KeyWorkFolder&) = delete;

  // Creates the file, which must not exist yet, with mode 0600 and `contents`; openssl later
  // writes into the files made here and so keeps their mode.
  std::filesystem::path create(const char* name, std::string_view contents = {}) const {
    const auto file = path_ / name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) failTLSSetup(errno, "cannot create", file);
    std::size_t written = 0;
    while (written < contents.size()) {
      const ssize_t count = ::write(fd, contents.data() + written, contents.size() - written);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        const int error = count < 0 ? errno : EIO;
        ::close(fd);
        failTLSSetup(error, "cannot write", file);
      }
      written += static_cast<std::size_t>(count);
    }
    if (::close(fd) != 0) failTLSSetup(errno, "cannot write", file);
    return file;
  }

 private:
  std::filesystem::path path_;
};

// The password file's text with blanks and line breaks trimmed at both ends; empty is allowed.
std::optional<std::string> storedPassword(const std::filesystem::path& file) {
  std::string text;
  try {
    text = WholeFile::read(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  constexpr std::string_view kTrimmed = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kTrimmed);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(kTrimmed) - first + 1);
}

// The pin of `bundle` opened with the password in `passwordFile`; nothing when either cannot be
// read or the two do not belong together.
std::optional<std::string> pinOfPair(const std::filesystem::path& passwordFile, const std::filesystem::path& bundle) {
  try {
    const auto password = storedPassword(passwordFile);
    if (!password) return std::nullopt;
    const std::string bytes = WholeFile::read(bundle);
    return AgentSetup::certificatePin(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                      *password);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A new identity goes into place as one unit:
//   1. TLS/.lan-api.p12.pending/lan-api.p12.password and .../lan-api.p12, each written whole;
//   2. the password file renamed into TLS/, then the bundle; the pending folder removed.
// However the process ends, the stored pair opens (old or new identity), or the pending folder
// still holds the bundle that opens with the stored or the pending password, and the next call
// finishes step 2. A pending pair that is not whole is never used.
std::filesystem::path pendingFolder(const AgentSetupPaths& paths) {
  return paths.p12File().parent_path() / ".lan-api.p12.pending";
}

// Step 2: what the pending folder still holds goes into place, password file first.
void commitPending(const AgentSetupPaths& paths) {
  const auto pending = pendingFolder(paths);
  for (const auto& destination : {paths.p12PasswordFile(), paths.p12File()}) {
    const auto staged = pending / destination.filename();
    std::error_code missing;
    if (!std::filesystem::exists(staged, missing)) continue;
    std::filesystem::rename(staged, destination);
  }
  DurableSync::syncFolder(paths.p12File().parent_path());
  std::error_code ignored;
  std::filesystem::remove_all(pending, ignored);
}

}  // namespace

std::string AgentSetup::ensureTLSIdentity(const AgentSetupPaths& paths, const std::filesystem::path& openssl,
                                          CommandRunner& runner) {
  const auto pending = pendingFolder(paths);
  std::error_code ignored;
  if (const auto kept = pinOfPair(paths.p12PasswordFile(), paths.p12File())) {
    // A replacement that never reached the stored pair is dropped.
    std::filesystem::remove_all(pending, ignored);
    return *kept;
  }
  const auto pendingPassword = pending / paths.p12PasswordFile().filename();
  const auto password = std::filesystem::exists(pendingPassword, ignored) ? pendingPassword : paths.p12PasswordFile();
  if (const auto cutShort = pinOfPair(password, pending / paths.p12File().filename())) {
    commitPending(paths);
    return *cutShort;
  }
  std::filesystem::remove_all(pending, ignored);
  // Unreadable or not opening with the stored password: a new identity replaces both files.

  const KeyWorkFolder work;
  const auto configuration = work.create("openssl.cnf", kRequestConfiguration);
  const auto key = work.create("key.pem");
  const auto certificate = work.create("cert.pem");
  const auto bundle = work.create("identity.p12");

  run(runner, openssl, {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key.string()}, "key");
  run(runner, openssl,
      {"req", "-x509", "-new", "-key", key.string(), "-days", "3650", "-out", certificate.string(), "-config",
       configuration.string()},
      "certificate");
  const std::string newPassword = randomHex(24);
  run(runner, openssl,
      {"pkcs12", "-export", "-inkey", key.string(), "-in", certificate.string(), "-out", bundle.string(),
       "-passout", std::string("env:") + kPasswordVariable, "-name", "Darrowin"},
      "bundle", {{kPasswordVariable, newPassword}});

  const std::string bytes = WholeFile::read(bundle);
  const std::string pin =
      certificatePin(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), newPassword);
  writePrivate(newPassword + "\n", pendingPassword);
  writePrivate(bytes, pending / paths.p12File().filename());
  commitPending(paths);
  return pin;
}

std::string AgentSetup::certificatePin(ByteView p12, const std::string& password, const Clock& clock) {
  const auto imported = TLSIdentityImport::importPKCS12(p12, password, clock);
  const auto* identity = std::get_if<TLSIdentityImport::Imported>(&imported);
  if (identity == nullptr || identity->identity.certificate() == nullptr) {
    throw AgentSetupError::identityUnreadable();
  }
  const Bytes der = identity->identity.certificateDER();
  if (der.empty()) throw AgentSetupError::identityUnreadable();
  const auto digest = Sha256::hash(der);
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

void AgentSetup::run(CommandRunner& runner, const std::filesystem::path& program, std::vector<std::string> arguments,
                     const std::string& step, std::vector<std::pair<std::string, std::string>> environment,
                     std::chrono::milliseconds timeLimit) {
  Command command;
  command.arguments.reserve(arguments.size() + 1);
  command.arguments.push_back(program.string());
  for (auto& argument : arguments) command.arguments.push_back(std::move(argument));
  command.environment = std::move(environment);
  command.timeLimit = timeLimit;
  command.outputLimit = 4096;  // read only to keep the pipes flowing; openssl's words are not shown
  CommandResult result;
  try {
    result = runner.run(command);
  } catch (const CommandError&) {
    throw AgentSetupError::opensslFailed(step);
  }
  if (!result.succeeded()) throw AgentSetupError::opensslFailed(step);
}

}  // namespace kestrova
