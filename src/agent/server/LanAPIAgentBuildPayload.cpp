/*
 * Filters raw build values into an optional-field payload and carries it to and from JSON. A value
 * that is missing or refused becomes an empty optional, which the encoder then leaves out.
 */
#include "agent/server/LanAPIAgentBuildPayload.h"

namespace kestrova {

namespace {

bool isWhiteSpaceOrLineEnd(char character) {
  return character == ' ' || character == '\t' || character == '\n' || character == '\r' || character == '\v' ||
         character == '\f';
}

}  // namespace

std::optional<std::string> LanAPIAgentBuildPayload::acceptedValue(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  std::string_view text = *raw;
  while (!text.empty() && isWhiteSpaceOrLineEnd(text.front())) text.remove_prefix(1);
  while (!text.empty() && isWhiteSpaceOrLineEnd(text.back())) text.remove_suffix(1);
  // Tested after trimming, so a reference with blanks before it is refused too, while " 1.2\n"
  // gives "1.2". Only the beginning counts: "1.2$(X)" is kept.
  if (text.empty() || text.starts_with("$(")) return std::nullopt;
  return std::string(text);
}

LanAPIAgentBuildPayload LanAPIAgentBuildPayload::fromValues(std::optional<std::string_view> version,
                                                            std::optional<std::string_view> build,
                                                            std::optional<std::string_view> gitCommit) {
  return {acceptedValue(version), acceptedValue(build), acceptedValue(gitCommit)};
}

JsonValue encodeJson(const LanAPIAgentBuildPayload& payload, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .addIfPresent("version", payload.version)
      .addIfPresent("build", payload.build)
      .addIfPresent("gitCommit", payload.gitCommit)
      .build();
}

// Reads the values as they stand, without acceptedValue; an absent key leaves its field empty.
LanAPIAgentBuildPayload decodeJson(const JsonReader& reader, JsonTag<LanAPIAgentBuildPayload>) {
  LanAPIAgentBuildPayload payload;
  payload.version = reader.decodeIfPresent<std::string>("version");
  payload.build = reader.decodeIfPresent<std::string>("build");
  payload.gitCommit = reader.decodeIfPresent<std::string>("gitCommit");
  return payload;
}

}  // namespace kestrova
