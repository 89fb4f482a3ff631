#include "core/snapshot/ProviderItemIdentityState.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "core/snapshot/ProviderSnapshotCrashPoint.h"
#include "core/snapshot/ProviderSnapshotExportError.h"
#include "core/snapshot/ProviderSnapshotFormat.h"
#include "platform/diagnostics/Precondition.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"
#include "platform/json/JsonParser.h"

namespace kestrova {
namespace {

JsonValue encodeEntry(const ProviderItemIdentityEntries::Stored& entry, const JsonFormat& format) {
  JsonObjectBuilder builder(format);
  builder.add("itemID", std::string(entry.itemID));
  if (entry.birth) builder.add("birth", std::string(*entry.birth));
  return builder.addIfPresent("generation", entry.generation).build();
}

ProviderItemIdentityState::Entry decodeEntry(const JsonReader& reader) {
  auto itemID = reader.decode<ItemID>("itemID");
  auto birth = reader.decodeIfPresent<std::string>("birth");
  const auto generation = reader.decodeIfPresent<std::int64_t>("generation");
  return ProviderItemIdentityState::Entry{std::move(itemID), std::move(birth), generation};
}

// The same bytes as Json::encode of the state, with the entries written one at a time and handed
// to `sink` in pieces of about 64 KiB instead of as one tree of every entry. The compact layout
// shows the empty entries object as `"entries":{}`, which no string value can contain (its quotes
// would be escaped).
void encodeDocument(const ProviderItemIdentityState& state, const JsonFormat& format,
                    const std::function<void(std::string_view)>& sink, const std::stop_token& stop) {
  JsonObjectBuilder builder(format);
  builder.add("version", state.version).add("entries", JsonValue::object()).addIfPresent("updatedAt", state.updatedAt);
  const std::string shell = JsonWriter::write(builder.build(), format);
  const std::string_view emptyEntries = "\"entries\":{}";
  const std::size_t at = shell.find(emptyEntries);
  KESTROVA_PRECONDITION(!format.pretty && at != std::string::npos, "the document writer changed its compact layout");
  const std::size_t entriesClose = at + emptyEntries.size() - 1;  // the position of "}"

  // Gathering a million entries in the map's order is a cache miss each, tenths of a second: the
  // stop is heard while they are gathered, as while they are sorted.
  constexpr std::size_t entriesPerLook = 4096;
  std::vector<const ProviderItemIdentityEntries::Map::value_type*> ordered;
  ordered.reserve(state.entries.size());
  for (const auto& entry : state.entries) {
    if (ordered.size() % entriesPerLook == 0 && stop.stop_requested()) throw ProviderSnapshotExportError::stopped();
    ordered.push_back(&entry);
  }
  if (format.sortedKeys) {
    // Sorting a million keys takes a second or more, most of it comparing the root's shared prefix:
    // the stop is heard between comparisons, not only before them.
    constexpr std::size_t comparisonsPerLook = 4096;
    std::size_t comparisons = 0;
    std::sort(ordered.begin(), ordered.end(), [&](const auto* left, const auto* right) {
      if (comparisons++ % comparisonsPerLook == 0 && stop.stop_requested()) throw ProviderSnapshotExportError::stopped();
      return left->first < right->first;
    });
  }
  constexpr std::size_t pieceSize = 64 * 1024;
  std::string text;
  text.reserve(pieceSize + 4096);
  text.append(shell, 0, entriesClose);
  for (const auto* entry : ordered) {
    if (entry != ordered.front()) text += ',';
    JsonWriter::appendString(text, entry->first, format);
    text += ':';
    JsonWriter::append(text, encodeEntry(entry->second, format), format, 2);
    if (text.size() >= pieceSize) {
      sink(text);
      text.clear();
    }
  }
  text.append(shell, entriesClose, std::string::npos);
  sink(text);
}

// As Json::decode, with each entry decoded as soon as the parser completes it, so the file's
// entries never exist as one tree.
ProviderItemIdentityState decodeStreaming(std::string_view text) {
  const JsonFormat format = providerItemIdentityStateFormat();
  ProviderItemIdentityState state;
  std::optional<JsonError> entryFailure;
  const JsonValue document =
      JsonParser::parseStreamingMembers(text, "entries", [&](std::string&& key, JsonValue&& value) {
        if (entryFailure) return;
        try {
          auto entry = decodeEntry(JsonReader(value, format, "entries." + key));
          state.entries.insert_or_assign(key, entry);
        } catch (const JsonError& failure) {
          entryFailure = failure;
        }
      });
  // A repeated "entries" is read the slow way, where the last one counts.
  if (document.type() == JsonValue::Type::object &&
      std::count_if(document.asObject().begin(), document.asObject().end(),
                    [](const JsonMember& member) { return member.key == "entries"; }) > 1)
    return Json::decode<ProviderItemIdentityState>(text, format);
  const JsonReader reader(document, format);
  state.version = reader.decode<std::int64_t>("version");
  reader["entries"].expect(JsonValue::Type::object, "an object");
  if (entryFailure) throw *entryFailure;
  state.updatedAt = reader.decodeIfPresent<Date>("updatedAt");
  return state;
}

}  // namespace

ProviderItemIdentityState ProviderItemIdentityState::load(const std::filesystem::path& file) {
  try {
    auto state = decodeStreaming(WholeFile::read(file));
    if (state.version == currentVersion) return state;
  } catch (const std::exception&) {
    // Unreadable or damaged: start afresh; the cost is new IDs for items whose snapshot record is gone too.
  }
  return ProviderItemIdentityState{};
}

void ProviderItemIdentityState::write(const std::filesystem::path& file, std::stop_token stop) const {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  // A stop heard between pieces throws inside the atomic write, which then removes its temporary
  // file and leaves the file it would have replaced.
  AtomicFile::write(file, AtomicFile::Options{}, [&](AtomicFile::Output& output) {
    encodeDocument(
        *this, providerItemIdentityStateFormat(),
        [&](std::string_view piece) {
          output.append(piece);
          ProviderSnapshotCrashPoints::reach(ProviderSnapshotCrashPoint::identityWriting);
          if (stop.stop_requested()) throw ProviderSnapshotExportError::stopped();
        },
        stop);
  });
}

JsonValue encodeJson(const ProviderItemIdentityState& state, const JsonFormat& format) {
  JsonValue::Object entries;
  entries.reserve(state.entries.size());
  for (const auto& [key, entry] : state.entries) entries.push_back(JsonMember{std::string(key), encodeEntry(entry, format)});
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
    state.entries.insert_or_assign(key, decodeEntry(entry));
  state.updatedAt = reader.decodeIfPresent<Date>("updatedAt");
  return state;
}

}  // namespace kestrova
