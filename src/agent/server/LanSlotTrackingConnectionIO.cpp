/*
 * Keeps the slot's idle or busy mark in step with the connection: busy_ filters out repeats, and a
 * refused markBusy leaves it false.
 */
#include "agent/server/LanSlotTrackingConnectionIO.h"

namespace kestrova {

void LanSlotTrackingConnectionIO::awaitNextRequest() {
  if (!busy_) return;
  busy_ = false;
  slots_.markIdle(ticket_);
}

bool LanSlotTrackingConnectionIO::requestAuthenticated() {
  if (busy_) return true;
  busy_ = slots_.markBusy(ticket_, true);
  return busy_;
}

bool LanSlotTrackingConnectionIO::requestReadWhole() {
  if (busy_) return true;
  busy_ = slots_.markBusy(ticket_, false);
  return busy_;
}

}  // namespace kestrova
