/*
 * Turns spool failures into error values that pair a Case with finished English text. The limit
 * and number parts are formatted at construction, so the error holds its own copy and what() has
 * nothing left to compute.
 */
#include "core/relay/DirectRelaySpoolError.h"

#include <cstring>

namespace kestrova {

using Error = DirectRelaySpoolError;

Error Error::tooManyStreams(std::size_t limit) {
  return Error(Case::tooManyStreams, "Relay connection already has " + std::to_string(limit) + " open streams");
}

Error Error::spoolFull(std::int64_t limitBytes) {
  return Error(Case::spoolFull, "Relay spool files reached their limit of " + std::to_string(limitBytes) + " bytes");
}

Error Error::freeSpaceLow(std::int64_t reserveBytes) {
  return Error(Case::freeSpaceLow,
               "Relay spool would leave less than " + std::to_string(reserveBytes) + " bytes free on its volume");
}

Error Error::unsafeFolder(const std::string& folder, const std::string& reason) {
  return Error(Case::unsafeFolder, "Relay spool folder " + folder + " is unsafe: " + reason);
}

// Takes the errno value as an argument, so a caller has to save it before any clean-up call can
// change it, as DirectRelaySpoolFile::append does.
Error Error::fileCreateFailed(const std::string& file, int errorNumber) {
  return Error(Case::fileCreateFailed, "Relay spool file " + file + " could not be created: " + std::strerror(errorNumber));
}

Error Error::fileWriteFailed(const std::string& file, int errorNumber) {
  return Error(Case::fileWriteFailed, "Relay spool file " + file + " could not be written: " + std::strerror(errorNumber));
}

Error Error::fileReadFailed(const std::string& file, const std::string& reason) {
  return Error(Case::fileReadFailed, "Relay spool file " + file + " could not be read: " + reason);
}

}  // namespace kestrova
