/*
 * Runs one agent process over a folder in a test's home directory and lets the test send it V3
 * requests as a paired phone. start() lays down the files the agent reads and keeps what the phone
 * later checks answers against: the certificate digest, the identity public key and the port.
 * call() then seals, signs and sends one message and opens the answer with the same key material.
 * Both private keys are generated with the object, so start() and call() belong on one object, in
 * that order.
 */
#pragma once

// The store's end-to-end peer: the agent's own executable started with HTTPS on 127.0.0.1 over a
// served folder, and a paired phone that speaks V3 to it with the phone side of the transport code
// alone: requests sealed and signed, answers opened with their signatures checked against the
// pinned identity key, the certificate pinned by its SHA-256.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/transport/DirectDeviceRegistry.h"
#include "core/transport/DirectLanEncryptedTransportConfig.h"
#include "core/transport/DirectPairedRequestAuth.h"
#include "core/transport/DirectTransportClientKeys.h"
#include "core/transport/DirectTransportCrypto.h"
#include "core/transport/DirectTransportHTTP.h"
#include "core/transport/DirectTransportOutgoingRequest.h"
#include "core/transport/DirectTransportRequestBinding.h"
#include "core/transport/DirectTransportResponseAuth.h"
#include "core/transport/DirectTransportResponseMetadata.h"
#include "core/transport/MacIdentityKeyStore.h"
#include "core/v3/V3Protocol.h"
#include "core/v3/V3Response.h"
#include "core/v3/V3Route.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Base64.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/WholeFile.h"
#include "platform/process/CommandRunner.h"
#include "platform/time/Clock.h"
#include "support/SpawnedAgent.h"
#include "support/TemporaryFolder.h"

namespace kestrova::testing {

// Holds secrets of both ends: the phone's signing key and the agreement key handed to the agent.
// They are new for each object, so a registry written by one object does not fit the phone key of
// another.
class PhoneOfSpawnedAgent {
 public:
  // `home` holds everything: "Served" (the caller fills it before start()), keys, registry, logs.
  explicit PhoneOfSpawnedAgent(const std::filesystem::path& home) : home_(home) {}

  std::filesystem::path served() const { return home_ / "Served"; }
  // Gives an empty string while no log exists, so a failure message can include it even before
  // start().
  std::string agentLog() const { return WholeFile::readIfExists(home_ / "agent.log").value_or(""); }

  // Makes the TLS identity, pairs the phone in the registry and starts the agent. False, with the
  // tool's output in `errors`, when the identity cannot be made.
  bool start(std::string& errors) {
    std::filesystem::create_directories(served());
    const auto tls = home_ / "tls";
    std::filesystem::create_directories(tls);
    // The order matters: the first command writes key.pem and cert.pem, the second packs both into
    // the identity the agent loads, and the third turns the certificate into DER for the pin. The
    // PKCS#12 password travels in the child's environment, not in its arguments.
    const std::vector<Command> steps = {
        {.arguments = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                       "-keyout", (tls / "key.pem").string(), "-out", (tls / "cert.pem").string(), "-subj",
                       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2"}},
        {.arguments = {"openssl", "pkcs12", "-export", "-inkey", (tls / "key.pem").string(), "-in",
                       (tls / "cert.pem").string(), "-out", (tls / "identity.p12").string(), "-passout",
                       "env:STORE_TEST_P12_PASSWORD"},
         .environment = {{"STORE_TEST_P12_PASSWORD", kPassword}}},
        {.arguments = {"openssl", "x509", "-in", (tls / "cert.pem").string(), "-outform", "DER", "-out",
                       (tls / "cert.der").string()}},
    };
    SpawnCommandRunner runner;
    // Stops at the first failing command, because the later ones read files that the first one
    // makes. At that point no registry, key file or process has been made.
    for (const auto& step : steps) {
      const auto result = runner.run(step);
      if (!result.succeeded()) {
        errors = result.standardError;
        return false;
      }
    }
    // The digest covers the DER bytes, the form in which a TLS server presents its certificate.
    // Hashing the PEM text would give another value and no connection would match the pin.
    pinnedCertificate_ = Sha256::hash(WholeFile::read(tls / "cert.der"));

    const auto registry = home_ / "paired-devices.json";
    // Has to be on disk before the launch below, since the agent gets only the path of the
    // registry.
    DirectDeviceRegistry(registry, {phoneRecord()}).save();
    const auto identityKeyFile = home_ / "mac-identity.json";
    // The agent is given this same file further down, so the public key pinned here belongs to the
    // key it signs answers with.
    pinnedIdentityKey_ = MacIdentityKeyStore::loadOrCreate(identityKeyFile).publicKey().rawRepresentation();
    const auto passwordFile = home_ / "p12.password";
    AtomicFile::write(passwordFile, std::string_view(kPassword), 0600);

    port_ = freeLoopbackPort();
    std::vector<std::string> arguments = {"--run", "--state-dir", (home_ / "state").string(), "--root",
                                          served().string()};
    // Two ports go in: port_, which call() connects to, and another free one that the phone never
    // uses.
    const LoopbackLanAPI lanAPI{freeLoopbackPort(), port_, (tls / "identity.p12").string(), passwordFile.string(),
                                registry.string(), kMacDeviceID};
    const auto lanArguments = lanAPI.arguments();
    arguments.insert(arguments.end(), lanArguments.begin(), lanArguments.end());
    // The agent gets the private half of the agreement key, while call() seals to the public half.
    // Both must come from the same macAgreementKey_, or the agent could not open a request.
    arguments.insert(arguments.end(), {"--lan-api-mac-identity-key-file", identityKeyFile.string(),
                                       "--lan-api-mac-private-key-base64",
                                       Base64::encode(macAgreementKey_.rawRepresentation())});
    // The agreement key stays off the command line: the agent reads its arguments from a file.
    const auto configFile = home_ / "agent-config.json";
    AtomicFile::write(configFile, agentRunConfiguration(arguments), 0600);
    agent_ = std::make_unique<AgentProcess>(
        std::vector<std::string>{KESTROVA_AGENT_EXECUTABLE, "--run-config", configFile.string()}, home_ / "agent.log");
    // False here leaves `errors` as the caller passed it, since only the openssl steps fill it;
    // agentLog() is the place to look instead.
    return agent_->started();
  }

  // One V3 call: a signed 200 whose body opens, or a thrown error (a V3 error in the answer too).
  template <class Result, class Request>
  Result call(V3Route route, const Request& message) {
    // Built once because the sealing context, the signature, the request line and the response
    // binding all have to name the same target.
    const std::string target = "/kestrova/v3/" + std::string(rawValue(route));
    // Taken before anything can fail, so a call that throws still uses up its number: if the first
    // call fails with 1, the next one sends 2.
    const std::uint64_t sequence = nextSequence_++;
    const Bytes body = DirectTransportCrypto::seal(
        bytesOf(textOf(V3Protocol::encode(message))), DirectTransportSessionID(kSessionID), DeviceID(kPhoneDeviceID),
        DeviceID(kMacDeviceID), macAgreementKey_.publicKey().rawRepresentation(),
        DirectTransportMessageContext("POST", target, "application/octet-stream", sequence));
    DirectTransportOutgoingRequest outgoing;
    outgoing.httpMethod = "POST";
    outgoing.setValue(DirectTransportHTTP::transportHeader, std::string(DirectTransportHTTP::transportHeaderValue));
    outgoing.setValue(DirectTransportHTTP::sessionIDHeader, kSessionID);
    outgoing.setValue(DirectTransportHTTP::senderDeviceIDHeader, kPhoneDeviceID);
    outgoing.setValue(DirectTransportHTTP::recipientDeviceIDHeader, kMacDeviceID);
    outgoing.setValue(DirectTransportHTTP::sequenceHeader, std::to_string(sequence));
    outgoing.setValue("X-Kestrova-Envelope", "2");
    // Comes after sealing, because the signature is made with the sealed body, and before the
    // header loop, so that headers added by signing are sent too.
    DirectPairedRequestAuth::sign(outgoing, "POST", target, body, DeviceID(kPhoneDeviceID), clientKey_, sequence,
                                  SystemClock::shared().now());

    std::string wire = "POST " + target + " HTTP/1.1\r\nHost: mac\r\n";
    for (const auto& [name, value] : outgoing.headerFields()) wire += name + ": " + value + "\r\n";
    // The length is that of the sealed bytes, not of the message inside.
    wire += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + textOf(body);
    const auto answer = parsedAnswer(exchangePinned(port_, pinnedCertificate_, wire));
    // Any other status is thrown before opening, so its body appears in the error exactly as
    // received, neither decrypted nor checked.
    if (answer.status != 200) throw std::runtime_error("HTTP " + std::to_string(answer.status) + ": " + answer.body);

    const auto config = transportConfig();
    // Ties the answer to this one request by its target, sequence and sealed body. The context
    // used for opening differs from the sealing context in its content type, application/json.
    const DirectTransportRequestBinding binding(outgoing, target, sequence, body, config);
    const Bytes plaintext = DirectTransportResponseAuth::openResponse(
        bytesOf(answer.body), DirectTransportResponseMetadata(200, std::nullopt, std::nullopt), binding,
        DirectTransportMessageContext("POST", target, "application/json", sequence), config,
        DirectTransportEnvelopeEncoding::json);
    return V3Protocol::decode<V3Response<Result>>(plaintext).get();
  }

 private:
  static constexpr const char* kPassword = "store-test-password";
  static constexpr const char* kPhoneDeviceID = "phone-1";
  static constexpr const char* kSessionID = "session-1";
  static constexpr const char* kMacDeviceID = "mac-1";

  // Both public keys in the record stem from clientKey_: one verifies signatures, the other is for
  // key agreement. The session and device identifiers are the ones call() sends in its headers.
  DirectDeviceRecord phoneRecord() const {
    const Bytes clientKeyRaw = clientKey_.rawRepresentation();
    return DirectDeviceRecord(DeviceID(kPhoneDeviceID), "Phone", PlatformKind::iPhone,
                              clientKey_.publicKey().rawRepresentation(),
                              DirectTransportClientKeys::agreementPublicKeyRawRepresentation(clientKeyRaw),
                              DirectTransportSessionID(kSessionID), DeviceID(kMacDeviceID),
                              dates::fromWholeSeconds(1'600'000'000));
  }

  DirectLanEncryptedTransportConfig transportConfig() const {
    return DirectLanEncryptedTransportConfig(DirectTransportSessionID(kSessionID), DeviceID(kPhoneDeviceID),
                                             DeviceID(kMacDeviceID), clientKey_.rawRepresentation(),
                                             macAgreementKey_.publicKey().rawRepresentation(), pinnedIdentityKey_);
  }

  std::filesystem::path home_;
  P256PrivateKey clientKey_ = P256PrivateKey::generate();
  P256PrivateKey macAgreementKey_ = P256PrivateKey::generate();
  // Empty until start() has loaded the identity key; transportConfig() passes it on as it is.
  std::optional<Bytes> pinnedIdentityKey_;
  Sha256::Digest pinnedCertificate_{};
  std::uint16_t port_ = 0;
  std::uint64_t nextSequence_ = 1;
  // Declared last and therefore destroyed first, while the other members still exist.
  std::unique_ptr<AgentProcess> agent_;
};

}  // namespace kestrova::testing
