/*
 * Loads the meta counters without judging them and checks them only when an anchor or folder
 * version is built, so a damaged value fails there and not in the read.
 */
#include "agent/index/IndexReadState.h"

#include "core/v3/V3Epoch.h"
#include "core/v3/V3Error.h"

namespace kestrova {

IndexReadState IndexReadState::read(IndexDatabase& database) {
  IndexReadState state;
  state.epoch = database.meta("epoch").value_or("");
  state.highWater = database.metaInt("high_water_seq").value_or(0);
  state.floorSeq = database.metaInt("floor_seq").value_or(0);
  state.rootsVersion = database.metaInt("roots_version").value_or(1);
  return state;
}

V3Anchor IndexReadState::anchor() const {
  if (!V3Epoch::isValid(epoch) || highWater < 0) throw V3Error(V3ErrorCode::internalError);
  return V3Anchor(epoch, highWater);
}

V3FolderVersion IndexReadState::folderVersion(std::int64_t versionSeq, const ItemID& folderID) const {
  // Zero is a valid version; only a negative one is refused, with the folder named in the error.
  if (!V3Epoch::isValid(epoch) || versionSeq < 0) throw V3Error(V3ErrorCode::internalError, folderID);
  return V3FolderVersion(epoch, versionSeq);
}

}  // namespace kestrova
