/*
 * Builds the two JSON status documents and the status struct from fixed options and from callbacks
 * asked anew on each call. Both documents take their snapshot facts through snapshotFacts(), which
 * turns a failure into missing facts, so an unreadable snapshot degrades the answer instead of
 * failing it. The optional callbacks are tested before use; an absent one reads as false or leaves
 * its members out. The overloads that take a request only wrap the finished bytes as a response.
 */
#include "agent/server/LanStatusDocuments.h"

#include "agent/server/LanJSONResponses.h"
#include "core/transport/DirectMacIdentity.h"
#include "core/v3/V3Protocol.h"
#include "platform/diagnostics/Precondition.h"

namespace kestrova {

namespace {

// The members both documents share: the status word and the snapshot facts.
void addSnapshotFacts(JsonObjectBuilder& document, const std::optional<StatusSnapshotPayload>& facts) {
  document.add("status", facts ? "ok" : "degraded");
  // The count is present even without facts, as 0, so it is the status word that tells an empty
  // snapshot from a missing one.
  document.add("itemCount", facts ? facts->itemCount : std::int64_t{0});
  if (!facts) return;
  document.addIfPresent("generatedAt", facts->generatedAt);
  document.addIfPresent("agentHeartbeatAt", facts->agentHeartbeatAt);
  document.addIfPresent("selectedRootCount", facts->selectedRootCount);
  document.addIfPresent("rootAccess", facts->rootAccess);
}

// The status code stays at HTTPResponse's default.
HTTPResponse jsonDocument(Bytes body) {
  HTTPResponse response;
  response.body = std::move(body);
  response.contentType = "application/json";
  return response;
}

}  // namespace

LanStatusDocuments::LanStatusDocuments(LanStatusDocumentsOptions options) : options_(std::move(options)) {
  KESTROVA_PRECONDITION(options_.snapshotFacts != nullptr, "the status documents need the snapshot facts cache");
}

std::optional<StatusSnapshotPayload> LanStatusDocuments::snapshotFacts() const {
  try {
    return options_.snapshotFacts->cachedStatusSnapshot();
  } catch (const std::exception&) {
    // Missing facts make the document "degraded"; why is neither logged nor shown.
    return std::nullopt;
  }
}

bool LanStatusDocuments::tlsRunning() const { return options_.isTLSRunning && options_.isTLSRunning(); }

Bytes LanStatusDocuments::statusV2JSON() const {
  const JsonFormat format = lanJSONResponseFormat();
  const auto facts = snapshotFacts();
  std::optional<AgentDiskSpaceStatus> disk;
  if (options_.diskStatus) disk = options_.diskStatus(options_.clock->now());
  std::optional<LanAPIRuntimeStatus> runtime;
  // Asked once and kept, so the power, relay and agent members of one document come from the same
  // answer.
  if (options_.runtimeStatusProvider) runtime = options_.runtimeStatusProvider();
  // Both halves are needed: a public key without the encrypted response settings is not announced.
  // When true, it also guarantees the key that is dereferenced below.
  const bool envelopeV2 = options_.hasEncryptedResponseConfig && options_.macIdentityPublicKey.has_value();

  JsonObjectBuilder transport(format);
  transport.add("httpEnabled", true);
  // Without TLS settings these members are missing, not false; httpsRunning as false therefore
  // means that TLS is set up but not reported as running.
  if (options_.tls) {
    transport.add("httpsPort", static_cast<std::int64_t>(options_.tls->port));
    transport.add("httpsRunning", tlsRunning());
    transport.addIfPresent("tlsCertificateSHA256", options_.tls->certificateSHA256);
  }
  // With the requirement switched on but no encrypted response settings, the value is still false.
  transport.add("requiresEncryptedTransport",
                options_.hasEncryptedResponseConfig && options_.requiresEncryptedTransport);
  if (envelopeV2) transport.add("macIdentityKeyID", DirectMacIdentity::keyID(*options_.macIdentityPublicKey));

  // A runtime status can come without power facts; sleepWakeStatus is then false and the power
  // members further down are left out.
  const std::optional<AgentPowerStatus> power = runtime ? runtime->power : std::nullopt;
  JsonObjectBuilder capabilities(format);
  capabilities.add("changesEndpoint", true)
      .add("journalBackedChanges", options_.hasSyncOperationQueue)
      .add("rangeRequests", true)
      .add("mutations", true)
      .add("resumableUploads", true)
      .add("pairedClientAuth", options_.hasEncryptedResponseConfig || options_.hasDeviceRegistry)
      .add("relayOriginBridge", runtime && runtime->relay && runtime->relay->configured)
      .add("diskSpaceGuard", options_.diskStatus != nullptr)
      .add("sleepWakeStatus", power.has_value())
      .add("envelopeV2", envelopeV2)
      .add("requestLog", options_.hasRequestLog);
  // Asked for each document; without an attached index the key is left out, not set to false.
  if (options_.itemIndexAttached && options_.itemIndexAttached()) {
    capabilities.add(std::string(V3Protocol::statusCapabilityKey), V3Protocol::statusCapabilityValue);
  }

  JsonObjectBuilder document(format);
  document.add("apiVersion", "v2").add("schemaVersion", 1);
  addSnapshotFacts(document, facts);
  document.add("transport", transport.build()).add("capabilities", capabilities.build());
  // diskLow is present even when there is no disk status, and is then false; disk itself appears
  // only with a status.
  document.add("diskLow", disk && disk->low).addIfPresent("disk", disk);
  if (power) {
    document.add("powerState", power->state)
        .addIfPresent("lastSleepAt", power->lastSleepAt)
        .addIfPresent("lastWakeAt", power->lastWakeAt)
        .add("uptimeSinceWake", power->uptimeSinceWake);
    if (power->idleSleep) document.add("idleSleepPrevented", power->idleSleep->prevented);
    document.addIfPresent("lastWakeRecovery", power->lastRecovery);
  }
  if (runtime) {
    document.addIfPresent("agent", runtime->agent).addIfPresent("relay", runtime->relay).addIfPresent("upnp", runtime->upnp);
  }
  return bytesOf(JsonWriter::write(document.build(), format));
}

Bytes LanStatusDocuments::statusJSON() const {
  const JsonFormat format = lanJSONResponseFormat();
  JsonObjectBuilder document(format);
  addSnapshotFacts(document, snapshotFacts());
  // Here the TLS members sit at the top level, not inside a transport object as in the v2
  // document.
  if (options_.tls) {
    document.add("httpsPort", static_cast<std::int64_t>(options_.tls->port));
    document.add("httpsRunning", tlsRunning());
    document.addIfPresent("tlsCertificateSHA256", options_.tls->certificateSHA256);
  }
  return bytesOf(JsonWriter::write(document.build(), format));
}

// Copies settings and running flags only; the snapshot facts are not read, so an unreadable
// snapshot does not change this answer.
AgentLanAPIStatus LanStatusDocuments::status() const {
  AgentLanAPIStatus status;
  status.enabled = true;
  status.host = options_.host;
  status.port = options_.port;
  status.running = options_.isRunning && options_.isRunning();
  if (options_.tls) {
    status.httpsPort = options_.tls->port;
    status.httpsRunning = tlsRunning();
    status.tlsCertificateSHA256 = options_.tls->certificateSHA256;
  }
  status.snapshotPath = options_.snapshotDirectory.string();
  status.requiresEncryptedTransport = options_.hasEncryptedResponseConfig && options_.requiresEncryptedTransport;
  return status;
}

HTTPResponse LanStatusDocuments::statusJSON(const HTTPRequest&) { return jsonDocument(statusJSON()); }

HTTPResponse LanStatusDocuments::statusV2JSON(const HTTPRequest&) { return jsonDocument(statusV2JSON()); }

}  // namespace kestrova
