/*
 * Passes each status on to ProviderStatusFile, together with the container the sink holds.
 */
#include "core/store/ProviderStatusFileSink.h"

#include "core/store/ProviderStatusFile.h"

namespace kestrova {

void ProviderStatusFileSink::write(const ProviderStatus& status) { ProviderStatusFile::write(container_, status); }

}  // namespace kestrova
