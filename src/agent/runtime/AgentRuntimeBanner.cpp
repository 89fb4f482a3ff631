#include <algorithm>

#include "agent/pairing/AgentEndpointCalculator.h"
#include "agent/runtime/AgentRuntime.h"
#include "agent/runtime/AgentVersion.h"
#include "agent/common/SelectedRoots.h"
#include "core/snapshot/ProviderItemIdentity.h"
#include "platform/crypto/Sha256.h"
#include "platform/crypto/TLSIdentityImport.h"
#include "platform/encoding/Base64.h"
#include "platform/encoding/Hex.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/WholeFile.h"

namespace kestrova {
namespace {

struct CertificateCopy {
  std::string pin;
  std::filesystem::path file;
};

// The HTTPS certificate as a PEM file beside the state, so that curl can check the listener with
// --cacert; the certificate is public, its key stays in the bundle. Nothing when the bundle does
// not open: the LAN service reports that itself.
std::optional<CertificateCopy> copyCertificate(const AgentConfiguration& configuration) {
  if (!configuration.lanAPITLSIdentityPKCS12File || !configuration.lanAPITLSIdentityPassword) return std::nullopt;
  try {
    const std::string bundle = WholeFile::read(*configuration.lanAPITLSIdentityPKCS12File);
    const auto imported = TLSIdentityImport::importOnce(
        ByteView(reinterpret_cast<const std::uint8_t*>(bundle.data()), bundle.size()),
        *configuration.lanAPITLSIdentityPassword);
    const auto* identity = std::get_if<TLSIdentityImport::Imported>(&imported);
    if (identity == nullptr) return std::nullopt;
    const Bytes der = identity->identity.certificateDER();
    const std::string base64 = Base64::encode(der);
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t at = 0; at < base64.size(); at += 64) pem += base64.substr(at, 64) + "\n";
    pem += "-----END CERTIFICATE-----\n";
    CertificateCopy copy{Hex::encode(Sha256::hash(der)), configuration.stateDirectory / "lan-api-certificate.pem"};
    AtomicFile::write(copy.file, pem, 0644);
    return copy;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Items below each root in the snapshot on disk (not the root's own item, no tombstones).
std::int64_t itemsBelow(const std::string& root, const ProviderSnapshot& snapshot) {
  const RootID rootID = ProviderItemIdentity::rootID(standardizedFolderPath(root));
  return std::count_if(snapshot.items.begin(), snapshot.items.end(), [&](const ProviderItemSnapshot& item) {
    return item.rootID == rootID && item.parentID && !item.deletedAt;
  });
}

}  // namespace

AgentBannerFacts AgentRuntime::startBannerFacts() {
  AgentBannerFacts facts;
  facts.version = agentVersion();
  facts.stateDirectory = configuration_.stateDirectory;
  facts.rootsFile = configuration_.rootsFile;
  const auto snapshot = services_.snapshots ? services_.snapshots->currentSnapshot() : nullptr;
  std::vector<std::string> roots;
  try {
    roots = selectedRoots();
  } catch (const std::exception&) {
    // An unreadable roots file shows as no roots here; the tick logs why.
  }
  for (const auto& root : roots) {
    facts.roots.push_back({root, snapshot ? std::optional(itemsBelow(root, snapshot->snapshot)) : std::nullopt});
  }
  facts.snapshotMaxDepth = configuration_.providerSnapshotMaxDepth;
  if (const auto lan = lanAPIStatus()) {
    AgentBannerFacts::Listener listener;
    listener.host = lan->host;
    listener.httpPort = lan->port;
    listener.httpsPort = lan->httpsPort;
    listener.certificatePin = lan->tlsCertificateSHA256;
    if (const auto copy = copyCertificate(configuration_)) {
      listener.certificatePin = copy->pin;
      listener.certificateFile = copy->file;
    }
    const bool registry = configuration_.lanAPIDeviceRegistryFile.has_value();
    listener.bearerAccepted = configuration_.lanAPIToken && (!registry || configuration_.lanAPIAllowBearer);
    listener.tokenFile = configuration_.lanAPITokenFile;
    listener.pairingAvailable = registry && lan->httpsPort.has_value();
    facts.listener = listener;
    facts.lanAddresses = AgentEndpointCalculator::defaultLANIPv4Addresses();
  }
  if (configuration_.relayBridgeEnabled) facts.relayBaseURL = configuration_.relayBridgeBaseURL;
  facts.publicEndpoints = configuration_.lanAPIPublicEndpoints;
  // The mapper is built only with an HTTPS port.
  facts.routerPortMapping = configuration_.upnpPortMappingEnabled && configuration_.lanAPIHTTPSPort.has_value();
  return facts;
}

}  // namespace kestrova
