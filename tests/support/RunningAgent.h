#pragma once

// The agent's own executable for phone-side client tests: KestrovaAgent --run with HTTPS on
// 127.0.0.1, local control on its plain port (token in the state folder) and one served folder,
// with no phone paired yet. Clients pair with it the way a phone does, from a fresh invitation.

#include <csignal>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/server/LanTLSTestSupport.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/files/WholeFile.h"
#include "platform/json/JsonParser.h"
#include "support/Eventually.h"
#include "support/SpawnedAgent.h"
#include "support/TemporaryFolder.h"

namespace kestrova::testing {

class RunningAgent {
 public:
  static constexpr const char* macDeviceID = "mac-running";

  // Starts the agent and waits until local control answers; ready() tells whether it did.
  // `extraArguments` adds run options, given the agent's home folder (for files they name).
  // `launcher`: a command that runs the agent's command line given after it in the same process
  // (prlimit with lower limits, say), or nothing.
  explicit RunningAgent(const std::function<std::vector<std::string>(const TemporaryFolder& home)>& extraArguments = {},
                        const std::vector<std::string>& launcher = {}) {
    if (!identity_.ok()) {
      problem_ = identity_.errors();
      return;
    }
    const auto der = WholeFile::read(identity_.path("cert.der"));
    certificateSHA256_ = Sha256::hash(bytesOf(der));
    certificateSHA256Hex_ = Hex::encode(ByteView(certificateSHA256_.data(), certificateSHA256_.size()));
    const auto passwordFile = home_.write("p12.password", TLSTestIdentity::password, 0600);
    const auto extra = extraArguments ? extraArguments(home_) : std::vector<std::string>{};
    makeArguments_ = [this, passwordFile, extra, launcher] {
      std::vector<std::string> arguments = launcher;
      arguments.insert(arguments.end(), {KESTROVA_AGENT_EXECUTABLE, "--run", "--state-dir", stateFolder().string(),
                                         "--root", home_.folder("Served").string()});
      const LoopbackLanAPI lanAPI{httpPort_, httpsPort_, identity_.path("identity.p12"), passwordFile.string(),
                                  (home_ / "paired-devices.json").string(), macDeviceID};
      const auto lanArguments = lanAPI.arguments();
      arguments.insert(arguments.end(), lanArguments.begin(), lanArguments.end());
      arguments.insert(arguments.end(), {"--lan-api-tls-certificate-sha256", certificateSHA256Hex_,
                                         // The machine's own names may not resolve here: the loopback
                                         // listener is offered as well.
                                         "--lan-api-public-endpoint", loopbackEndpoint()});
      arguments.insert(arguments.end(), extra.begin(), extra.end());
      return arguments;
    };
    startOnFreePorts(true);
  }

  // Ends the agent at once with SIGKILL, as a crash would, leaving its state folder as it is.
  void kill() {
    if (process_) process_->stop(SIGKILL);
    process_.reset();
  }

  // Stops the agent with SIGTERM and returns its wait status; -1 when it no longer runs.
  int stop() {
    const int status = process_ ? process_->stop(SIGTERM) : -1;
    process_.reset();
    return status;
  }
  // Whether the agent process still runs.
  bool running() const { return process_ && process_->running(); }

  bool ready() const { return problem_.empty(); }
  // The agent's process id while it runs (0 otherwise), for a test that signals it and watches it end.
  pid_t pid() const { return process_ ? process_->pid() : 0; }
  const std::string& problem() const { return problem_; }

  // Stops the agent (SIGTERM) unless kill() already ended it, runs `whileStopped` (to remove a
  // state file, say), then starts it again with the same arguments and folders, on the same ports
  // unless one was taken meanwhile (then on others, as the first start: httpsPort() and
  // httpPort() tell them); false, with problem() set, when it does not answer on both again.
  bool restart(const std::function<void()>& whileStopped = {}) {
    if (process_) process_->stop(SIGTERM);
    process_.reset();
    if (whileStopped) whileStopped();
    startOnFreePorts(false);
    return ready();
  }

  std::uint16_t httpsPort() const { return httpsPort_; }
  // The HTTPS listener's address that every invitation offers (as a public endpoint).
  std::string loopbackEndpoint() const { return "https://127.0.0.1:" + std::to_string(httpsPort_); }
  // The plain listener: local control, and the origin a relay bridge replays requests on.
  std::uint16_t httpPort() const { return httpPort_; }
  // The SHA-256 of the agent's certificate (DER) in lower-case hex, as the invitation pins it.
  const std::string& certificateSHA256Hex() const { return certificateSHA256Hex_; }
  // The listener's certificate in PEM form, for clients that check it against a trust store (curl --cacert).
  std::string certificatePath() const { return identity_.path("cert.pem"); }
  std::filesystem::path stateFolder() const { return home_ / "state"; }
  const TemporaryFolder& home() const { return home_; }
  // Every run's output, oldest first.
  std::string log() const {
    std::string text;
    for (const auto& path : logs_) text += readFile(path);
    return text;
  }

  // The request log's lines so far (the LAN server writes one line per answered request).
  std::vector<std::string> requestLogLines() const {
    std::vector<std::string> lines;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(stateFolder(), error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (it->path().filename() != "requests.jsonl") continue;
      std::string text = readFile(it->path());
      for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
      }
    }
    return lines;
  }

  // One request of the tray to local control, by curl, the token in a header file (never on argv).
  HTTPAnswer local(const std::string& method, const std::string& path) {
    const auto tokenFile = stateFolder() / "local-ui-token";
    if (!std::filesystem::exists(tokenFile)) return {};
    const auto headers = home_.write("curl-headers", "X-Kestrova-Local-Token: " + readFile(tokenFile).substr(0, 43) + "\n");
    const auto bodyFile = home_ / "curl-body";
    std::filesystem::remove(bodyFile);
    const auto run = runTool(home_.folder("curl"),
                             {"curl", "-s", "-o", bodyFile.string(), "-w", "%{http_code}", "--max-time", "10", "-X", method,
                              "-H", "@" + headers.string(),
                              "http://127.0.0.1:" + std::to_string(httpPort_) + path});
    HTTPAnswer answer;
    if (run.exitStatus != 0 || run.output.size() != 3) return answer;
    answer.status = std::stoi(run.output);
    if (std::filesystem::exists(bodyFile)) answer.body = readFile(bodyFile);
    return answer;
  }

  // A fresh invitation text from local control, as the tray shows it in its QR code; nothing when
  // the agent refuses, and then invitationRefusal() says how.
  std::optional<std::string> issueInvitation() {
    const auto answer = local("POST", "/kestrova/local/pairing/invite");
    if (answer.status != 200) {
      invitationRefusal_ = answer.status == 0 ? std::string("local control did not answer")
                                              : "local control answered " + std::to_string(answer.status) + ": " + answer.body;
      if (!process_ || !process_->running()) invitationRefusal_ += " (the agent has ended)";
      return std::nullopt;
    }
    const JsonValue issued = JsonParser::parse(answer.body);
    const JsonValue* payload = issued.find("payload");
    if (payload == nullptr || payload->type() != JsonValue::Type::string) {
      invitationRefusal_ = "an answer without a payload: " + answer.body;
      return std::nullopt;
    }
    return payload->asString();
  }
  const std::string& invitationRefusal() const { return invitationRefusal_; }

 private:
  // Starts the agent, on newly picked ports when `pickPorts`, and again on others (up to three
  // starts) when one of its ports was taken: the ports are picked free but only bound by the agent
  // later, so a test running beside this one can take one first.
  void startOnFreePorts(bool pickPorts) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (pickPorts || attempt > 0) {
        httpPort_ = freeLoopbackPort();
        httpsPort_ = freeLoopbackPort();
      }
      arguments_ = makeArguments_();
      problem_.clear();
      start();
      if (ready() || readFile(logs_.back()).find("Address already in use") == std::string::npos) break;
      process_.reset();
    }
  }

  // Ready once both listeners the tests use serve: local control on the plain port, and a TLS
  // handshake with the agent's certificate on the HTTPS port (the agent opens it after the plain
  // one, and may sweep staged uploads in between).
  void start() {
    logs_.push_back(home_ / ("agent-" + std::to_string(logs_.size() + 1) + ".log"));
    process_ = std::make_unique<AgentProcess>(arguments_, logs_.back());
    bool localAnswers = false;
    const bool answered = process_->started() && eventually(
                                                    [&] {
                                                      localAnswers = localAnswers || local("GET", "/kestrova/local/overview").status == 200;
                                                      if (localAnswers && handshakesPinned(httpsPort_, certificateSHA256_)) return true;
                                                      // An agent that ended (a port taken, say) never answers.
                                                      if (!process_->running()) return true;
                                                      std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                                      return false;
                                                    },
                                                    std::chrono::seconds(60));
    if (!answered || !process_->running()) {
      problem_ = std::string(localAnswers ? "the agent's HTTPS listener did not answer:\n"
                                          : "the agent did not answer local control:\n") + log();
    }
  }

  TemporaryFolder home_;
  TLSTestIdentity identity_;
  Sha256::Digest certificateSHA256_{};
  std::string certificateSHA256Hex_;
  std::function<std::vector<std::string>()> makeArguments_;  // for the ports of the moment
  std::uint16_t httpPort_ = 0;
  std::uint16_t httpsPort_ = 0;
  std::vector<std::string> arguments_;
  std::vector<std::filesystem::path> logs_;
  std::unique_ptr<AgentProcess> process_;
  std::string problem_;
  std::string invitationRefusal_;
};

}  // namespace kestrova::testing
