#pragma once

#include <string>

namespace kestrova {

// A one-line message for the user: a failure, or a confirmation. It stays until an operation
// replaces or clears it.
struct MenuBarNotice {
  std::string message;
  bool isError = false;

  friend bool operator==(const MenuBarNotice&, const MenuBarNotice&) = default;
};

}  // namespace kestrova
