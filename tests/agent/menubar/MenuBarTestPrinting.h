#pragma once

#include <ostream>

#include "agent/menubar/MenuBarAgentError.h"

namespace kestrova {

// Failure messages show the error's plain form rather than its bytes.
inline void PrintTo(const MenuBarAgentError& error, std::ostream* out) { *out << error.what(); }

}  // namespace kestrova
