/*
 * Passes each status to ProviderStatusFile::write with the container fixed at construction.
 */
#include "phone/store/ProviderStatusFileSink.h"

#include "phone/store/ProviderStatusFile.h"

namespace kestrova {

void ProviderStatusFileSink::write(const ProviderStatus& status) { ProviderStatusFile::write(container_, status); }

}  // namespace kestrova
