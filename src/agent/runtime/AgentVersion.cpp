/*
 * Returns the version as a string literal, which callers never free.
 */
#include "agent/runtime/AgentVersion.h"

namespace kestrova {

const char* agentVersion() { return "0.1.0"; }

}  // namespace kestrova
