#include "agent/runtime/AgentStatusFile.h"

#include <cstdint>

#include "agent/common/AgentDocumentFormat.h"
#include "agent/runtime/AgentStateLock.h"
#include "platform/files/WholeFile.h"
#include "platform/json/JsonParser.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

namespace {

// The writer's process id, read on its own so that a document damaged elsewhere still names it.
std::optional<std::int64_t> writerOf(std::string_view contents) {
  try {
    const JsonValue document = JsonParser::parse(contents);
    const JsonFormat format = agentDocumentFormat();
    return JsonReader(document, format).decodeIfPresent<std::int64_t>("processIdentifier");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> AgentStatusFile::print(const std::filesystem::path& stateDirectory, std::ostream& out) {
  const auto file = location(stateDirectory);
  const auto contents = WholeFile::readIfExists(file);
  if (!contents) {
    out << "KestrovaAgent status not found at " << file.string() << "\n";
    out.flush();
    return std::nullopt;
  }
  out << *contents << "\n";
  out.flush();
  return stoppedWriter(stateDirectory, *contents);
}

std::optional<std::string> AgentStatusFile::stoppedWriter(const std::filesystem::path& stateDirectory,
                                                          std::string_view contents) {
  const std::optional<pid_t> holder = AgentStateLock::holder(stateDirectory);
  const std::optional<std::int64_t> writer = writerOf(contents);
  if (holder && (!writer || *writer == *holder)) return std::nullopt;
  if (!writer) return "KestrovaAgent is not running on the state folder " + stateDirectory.string();
  const std::string stopped = "the agent that wrote this status (pid " + std::to_string(*writer) + ") has stopped";
  if (!holder) return "KestrovaAgent is not running: " + stopped;
  // A new agent that has not ended its first tick yet: what is shown is not its status.
  return "KestrovaAgent (pid " + std::to_string(*holder) + ") has not written its status yet; " + stopped;
}

}  // namespace kestrova
