#pragma once

#include "core/records/Identifier.h"
#include "core/v3/V3FolderVersion.h"

namespace kestrova {

// How one folder's version moved through a mutation. A receiver holding `before` for the folder
// moves to `after`; one holding any other version keeps it until its next pull of the change log.
struct V3FolderVersionStep {
  ItemID folderID;
  V3FolderVersion before;
  V3FolderVersion after;

  friend bool operator==(const V3FolderVersionStep&, const V3FolderVersionStep&) = default;
};

JsonValue encodeJson(const V3FolderVersionStep& step, const JsonFormat& format);
// All three keys required.
V3FolderVersionStep decodeJson(const JsonReader& reader, JsonTag<V3FolderVersionStep>);

}  // namespace kestrova
