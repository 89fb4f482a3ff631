#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/records/Identifier.h"
#include "core/snapshot/ProviderItemSnapshot.h"
#include "phone/store/ProviderLocalItem.h"
#include "core/v3/V3ItemRecord.h"
#include "core/v3/V3Root.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// How the host turns V3 records into its own identifiers, versions and names. With one root (the
// flattened root) the host shows that root's folder as its top container, which has no identifier
// of its own here: nothing stands for it. Pure functions, safe from any thread.
namespace V3ProviderItemMapping {

// The item's text, or nothing for the flattened root.
std::optional<std::string> identifier(const ItemID& itemID, const std::optional<ItemID>& flattenedRoot);
// The parent's text; nothing without a parent or when the parent is the flattened root.
std::optional<std::string> parentIdentifier(const V3ItemRecord& record, const std::optional<ItemID>& flattenedRoot);
// The content hash when there is one; "container" for folders and packages; else the weak tag of
// size and modification second.
Bytes contentVersion(const V3ItemRecord& record);
// generation "|" parent text (empty without one) "|" name.
Bytes metadataVersion(const V3ItemRecord& record);
// A root folder's display name from its root; every other item's own name.
std::string displayName(const V3ItemRecord& record, const std::vector<V3Root>& roots);
// The item as a record of the older snapshot document; negative sizes and generations read as 0,
// an empty name as the identifier's text.
ProviderItemSnapshot legacySnapshot(const ProviderLocalItem& item);

}  // namespace V3ProviderItemMapping

}  // namespace kestrova
