#include "agent/server/LanSlotTrackingConnectionIO.h"

namespace kestrova {

void LanSlotTrackingConnectionIO::awaitNextRequest() {
  if (!busy_) return;
  busy_ = false;
  slots_.markIdle(ticket_);
}

void LanSlotTrackingConnectionIO::requestAuthenticated() {
  if (busy_) return;
  busy_ = true;
  slots_.markBusy(ticket_);
}

}  // namespace kestrova
