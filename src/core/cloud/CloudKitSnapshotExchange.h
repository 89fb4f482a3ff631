#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/cloud/CloudKitEncryptedBlobMaterializer.h"
#include "core/cloud/CloudKitRecordMapper.h"
#include "core/cloud/CloudKitSnapshotDatabase.h"
#include "core/cloud/CloudKitSnapshotUpload.h"
#include "core/snapshot/ProviderSnapshotHydrator.h"

namespace kestrova {

// Downloaded records ready for the hydrator; each file's content waits, checked, in a staged file.
struct CloudKitSnapshotDownload {
  std::vector<RootRecord> roots;                        // by display name (UnicodeCollator)
  std::vector<ItemRecord> items;                        // in the exchange order
  std::vector<KeyEnvelopeRecord> keyEnvelopes;          // by envelope ID
  std::vector<StagedProviderFileContent> stagedContents;  // by the blobs' item ID

  friend bool operator==(const CloudKitSnapshotDownload&, const CloudKitSnapshotDownload&) = default;
};

struct CloudKitSnapshotExchangeResult {
  std::vector<std::string> savedRecordNames;    // ascending
  std::vector<std::string> fetchedRecordNames;  // ascending
  ProviderSnapshot hydratedSnapshot;

  friend bool operator==(const CloudKitSnapshotExchangeResult&, const CloudKitSnapshotExchangeResult&) = default;
};

// Both sides of the snapshot exchange. The agent only turns an upload into payloads; the phone
// saves, fetches and hydrates a snapshot folder through a database. Holds no mutable state: several
// exchanges may run at once, each on its own folder.
//
// A download never holds a file's plaintext whole: the content closure opens each blob, a piece at
// a time, into a staging file, which is used only once the closure has checked it, and the hydrator
// moves the staged files in. The staging folder lies beside the target folder, hidden by a leading
// ".", and is removed whatever happens, so a failed download leaves the target folder as it was.
class CloudKitSnapshotExchange {
 public:
  // Writes the checked plaintext of the context's blob to the given file, or throws and leaves no
  // file there; CloudKitEncryptedBlobMaterializer::materializeToFile is one. Called on the
  // calling thread, one blob at a time.
  using MaterializeContent =
      std::function<void(const CloudKitBlobMaterializationContext& context, const std::filesystem::path& file)>;

  // For payloads alone; every other operation needs a database.
  CloudKitSnapshotExchange() = default;
  // Saving and fetching by name. The database must outlive the exchange.
  CloudKitSnapshotExchange(CloudKitSnapshotDatabase& database, MaterializeContent materializeContent);
  // Adds fetching by type.
  CloudKitSnapshotExchange(CloudKitSnapshotQueryDatabase& database, MaterializeContent materializeContent);
  // A content closure that needs no key envelope.
  static MaterializeContent ignoringKeyEnvelope(
      std::function<void(const BlobRecord& blob, const ItemRecord& item, const std::filesystem::path& file)> open);

  // The roots, then the items, the blobs and the key envelopes, each list in its own order: one
  // payload per record, nothing sorted, merged or dropped.
  std::vector<CloudRecordPayload> payloads(const CloudKitSnapshotUpload& upload) const;

  const CloudKitRecordMapper& mapper() const { return mapper_; }

  // Decodes the payloads (Device, Operation, Tombstone and Conflict ones are passed over; the first
  // mapping error is thrown) and opens every blob into `stagingFolder`, which must exist, as
  // "<n>.bin". Throws CloudKitSnapshotExchangeError, first duplicateItemID or
  // duplicateKeyEnvelopeID (in payload order), then blobMissingItem or blobMissingContentHash for
  // the blob with the smallest item ID at fault (blobs of one item in payload order), then
  // missingBlobForMaterializedFile for the first such file item in payload order; the content
  // closure's errors pass through unchanged. Files already staged are left for the caller.
  CloudKitSnapshotDownload download(const std::vector<CloudRecordPayload>& payloads,
                                    const std::filesystem::path& stagingFolder) const;

  // Saves the upload's payloads, fetches the saved names in save order, downloads them and
  // hydrates `directory` (ProviderSnapshotHydrator::hydrateStaged). Errors of the database, the
  // mapper, the content closure and the hydrator pass through unchanged.
  CloudKitSnapshotExchangeResult uploadFetchAndHydrate(const CloudKitSnapshotUpload& upload,
                                                       const std::filesystem::path& directory, Date generatedAt,
                                                       std::stop_token stop = {}) const;

  // Fetches every record of the types, downloads and hydrates; savedRecordNames stays empty.
  // Precondition: the exchange was built over a query database.
  CloudKitSnapshotExchangeResult fetchAndHydrate(const std::vector<CloudKitSchema::RecordType>& recordTypes,
                                                 const std::filesystem::path& directory, Date generatedAt,
                                                 std::stop_token stop = {}) const;

  // The exchange order of items, stable: parentless items first; then by parent ID (code points);
  // under one parent, or among parentless items, by name in UnicodeCollator's order.
  static std::vector<ItemRecord> sortedForExchange(std::vector<ItemRecord> items);

 private:
  CloudKitSnapshotExchangeResult downloadAndHydrate(const std::vector<CloudRecordPayload>& fetched,
                                                    const std::filesystem::path& directory, Date generatedAt) const;

  CloudKitRecordMapper mapper_;
  CloudKitSnapshotDatabase* database_ = nullptr;
  CloudKitSnapshotQueryDatabase* queryDatabase_ = nullptr;
  MaterializeContent materializeContent_;
};

}  // namespace kestrova
