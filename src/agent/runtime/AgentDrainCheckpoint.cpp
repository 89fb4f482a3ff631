#include "agent/runtime/AgentDrainCheckpoint.h"

#include "agent/common/AgentDocumentFormat.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"
#include "platform/json/JsonError.h"

namespace kestrova {

std::int64_t AgentDrainCheckpoint::lastDrainedSequence(const std::filesystem::path& checkpointURL) {
  const auto text = WholeFile::readIfExists(checkpointURL);
  if (!text) return 0;
  const JsonValue root = JsonParser::parse(*text);
  const JsonFormat format = agentDocumentFormat();
  const JsonReader checkpoint(root, format);
  const JsonReader sequence = checkpoint["lastDrainedSequence"];
  const std::int64_t value = sequence.get<std::int64_t>();
  if (value < 0) {
    throw JsonError(JsonError::Kind::dataCorrupted, sequence.codingPath(), "a drained sequence is never negative");
  }
  return value;
}

}  // namespace kestrova
