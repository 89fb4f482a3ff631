#pragma once

#include "core/records/Identifier.h"

namespace kestrova {

// Lists a folder whose children were never read from disk, so that a phone can page it at once.
// The index's reconciler provides it; the list operation calls it, holding none of the index's
// locks and no read connection, when the folder it is asked for has never been listed.
class IndexFolderLister {
 public:
  virtual ~IndexFolderLister() = default;

  // Brings the folder's child rows in line with the disk and stamps the folder as listed. A folder
  // that vanished from disk is removed with its parent's listing (the caller then finds no row); a
  // folder that cannot be read in full keeps the children it had and stays unlisted. Throws V3Error
  // notFound or notAFolder for the folder, rootUnavailable for a folder that cannot be read in full
  // (a root's included), and database errors.
  virtual void listOnDemand(const ItemID& folderID) = 0;
};

}  // namespace kestrova
