#pragma once

#include <cstddef>
#include <string>

namespace kestrova {

// `bytes` bytes from the system's secure random generator as 2 x `bytes` lowercase hex digits
// (0 gives ""). Index epochs use 8 bytes, upload identifiers 16. Throws std::runtime_error only if
// the generator fails.
std::string v3RandomHex(std::size_t bytes);

}  // namespace kestrova
