#include "core/snapshot/ProviderItemIdentityState.h"

#include "core/snapshot/ProviderSnapshotFormat.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace {

JsonValue encodeEntry(const ProviderItemIdentityState::Entry& entry, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("itemID", entry.itemID)
      .addIfPresent("birth", entry.birth)
      .addIfPresent("generation", entry.generation)
      .build();
}

ProviderItemIdentityState::Entry decodeEntry(const JsonReader& reader) {
  auto itemID = reader.decode<ItemID>("itemID");
  auto birth = reader.decodeIfPresent<std::string>("birth");
  const auto generation = reader.decodeIfPresent<std::int64_t>("generation");
  return ProviderItemIdentityState::Entry{std::move(itemID), std::move(birth), generation};
}

}  // namespace

ProviderItemIdentityState ProviderItemIdentityState::load(const std::filesystem::path& file) {
  try {
    auto state = Json::decode<ProviderItemIdentityState>(WholeFile::read(file), providerItemIdentityStateFormat());
    if (state.version == currentVersion) return state;
  } catch (const std::exception&) {
    // Unreadable or damaged: start afresh; the cost is new IDs for items whose snapshot record is gone too.
  }
  return ProviderItemIdentityState{};
}

void ProviderItemIdentityState::write(const std::filesystem::path& file) const {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  AtomicFile::write(file, Json::encode(*this, providerItemIdentityStateFormat()));
}

JsonValue encodeJson(const ProviderItemIdentityState& state, const JsonFormat& format) {
  JsonValue::Object entries;
  entries.reserve(state.entries.size());
  for (const auto& [key, entry] : state.entries) entries.push_back(JsonMember{key, encodeEntry(entry, format)});
  return JsonObjectBuilder(format)
      .add("version", state.version)
      .add("entries", JsonValue::object(std::move(entries)))
      .addIfPresent("updatedAt", state.updatedAt)
      .build();
}

ProviderItemIdentityState decodeJson(const JsonReader& reader, JsonTag<ProviderItemIdentityState>) {
  ProviderItemIdentityState state;
  state.version = reader.decode<std::int64_t>("version");
  const JsonReader entries = reader["entries"];
  for (const auto& [key, entry] : entries.members())
    state.entries.insert_or_assign(std::string(key), decodeEntry(entry));
  state.updatedAt = reader.decodeIfPresent<Date>("updatedAt");
  return state;
}

}  // namespace kestrova
