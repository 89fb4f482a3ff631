#include "agent/index/IndexReadState.h"

namespace kestrova {

IndexReadState IndexReadState::read(IndexDatabase& database) {
  IndexReadState state;
  state.epoch = database.meta("epoch").value_or("");
  state.highWater = database.metaInt("high_water_seq").value_or(0);
  state.floorSeq = database.metaInt("floor_seq").value_or(0);
  state.rootsVersion = database.metaInt("roots_version").value_or(1);
  return state;
}

}  // namespace kestrova
