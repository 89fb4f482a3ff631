#pragma once

namespace kestrova {

// The agent's version, as the status document and the command line report it.
const char* agentVersion();

}  // namespace kestrova
