#pragma once

#include <cstdint>
#include <filesystem>

namespace kestrova {

// The part of the cloud drain's checkpoint file that the journal compaction needs: how far the
// drain has delivered. The journal must keep every operation after that point.
class AgentDrainCheckpoint {
 public:
  // The drain checkpoint store's "lastDrainedSequence"; 0 when the file does not exist (nothing
  // drained yet). Throws std::system_error when the file cannot be read and JsonError when it does
  // not decode (a missing, negative or non-integer sequence included), so a damaged checkpoint
  // stops the compaction instead of letting it drop operations the drain still owes.
  static std::int64_t lastDrainedSequence(const std::filesystem::path& checkpointURL);
};

}  // namespace kestrova
