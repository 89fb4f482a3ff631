/*
 * Keeps the agent's command line as JSON and splices it into a list of arguments. write() and
 * read() share one format and the same three keys; expand() finds the flag, loads the file through
 * read() and puts the stored arguments ahead of the caller's.
 */
#include "agent/setup/AgentRunConfig.h"

#include <algorithm>

#include "platform/files/WholeFile.h"
#include "agent/setup/AgentSetup.h"
#include "agent/setup/AgentSetupError.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace {

JsonFormat runConfigFormat() {
  JsonFormat format;
  format.pretty = true;
  format.sortedKeys = true;
  format.escapeSlashes = false;
  return format;
}

}  // namespace

JsonValue encodeJson(const AgentRunConfig& config, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("version", config.version)
      .add("arguments", config.arguments)
      .add("source", config.source)
      .build();
}

AgentRunConfig decodeJson(const JsonReader& reader, JsonTag<AgentRunConfig>) {
  AgentRunConfig config;
  config.version = reader.decode<std::int64_t>("version");
  config.arguments = reader.decode<std::vector<std::string>>("arguments");
  config.source = reader.decode<std::string>("source");
  return config;
}

void AgentRunConfig::write(const std::filesystem::path& file) const {
  // Checked before encoding, so a refused configuration leaves the file as it was.
  if (std::find(arguments.begin(), arguments.end(), "--lan-api-mac-private-key-base64") != arguments.end()) {
    throw AgentSetupError::privateKeyInArguments();
  }
  AgentSetup::writePrivate(Json::encode(*this, runConfigFormat()), file);
}

AgentRunConfig AgentRunConfig::read(const std::filesystem::path& file) {
  const std::string text = WholeFile::read(file);
  try {
    return Json::decode<AgentRunConfig>(text, runConfigFormat());
  } catch (const JsonError& failure) {
    // Kind and coding path are kept, so a caller that tells failures apart by them sees no
    // difference; only the description gains the file's name.
    throw JsonError(failure.kind(), failure.codingPath(), failure.description() + " (in " + file.string() + ")");
  }
}

std::vector<std::string> AgentRunConfig::expand(const std::vector<std::string>& arguments,
                                                const AgentSetupPaths& paths) {
  const auto flag = std::find(arguments.begin(), arguments.end(), "--run-config");
  if (flag == arguments.end()) return arguments;

  std::vector<std::string> remaining(arguments.begin(), flag);
  auto next = flag + 1;
  std::filesystem::path file = paths.support / "agent-config.json";
  // rfind with position 0 matches only at the start. "--run-config /a.json --x" reads /a.json and
  // leaves "--x", while "--run-config --x" reads the default file.
  if (next != arguments.end() && next->rfind("--", 0) != 0) {
    file = *next;
    ++next;
  }
  remaining.insert(remaining.end(), next, arguments.end());

  AgentRunConfig config = read(file);
  // Judged after decoding, so a newer file that lacks one of the three keys fails with JsonError
  // first.
  if (config.version > kCurrentVersion) throw AgentSetupError::unsupportedConfigVersion(config.version);
  std::vector<std::string> expanded = std::move(config.arguments);
  // With "--p 1" stored, "--a --run-config --b" becomes "--p 1 --a --b". A further "--run-config",
  // stored or given, stays in the list unexpanded.
  expanded.insert(expanded.end(), remaining.begin(), remaining.end());
  return expanded;
}

}  // namespace kestrova
