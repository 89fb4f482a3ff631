/*
 * Prints the place, message and condition of a failed check, then aborts without running
 * destructors or exit handlers.
 */
#include "platform/diagnostics/Precondition.h"

#include <cstdio>
#include <cstdlib>

namespace kestrova {

void preconditionFailure(const char* condition, const char* message, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: precondition failed: %s (%s)\n", file, line, message, condition);
  std::abort();
}

}  // namespace kestrova
