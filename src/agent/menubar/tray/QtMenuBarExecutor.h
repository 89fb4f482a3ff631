#pragma once

#include "agent/menubar/MenuBarExecutor.h"

namespace kestrova {

// The view model's main executor in the tray: work is queued into the Qt application's event loop
// and runs on its thread. The application object must exist while work is posted.
class QtMenuBarExecutor final : public MenuBarExecutor {
 public:
  void post(Work work) override;
};

}  // namespace kestrova
