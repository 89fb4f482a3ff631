/*
 * Shared helpers for the tests of the in-memory item index. They build an index with fixed
 * defaults, run a single mutation against it, turn a thrown V3Error into a value that can be
 * compared, and reduce records to their names.
 */
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phone/doubles/InMemoryAgentItemIndex.h"
#include "core/v3/V3Error.h"

namespace kestrova::doublestest {

// The V3Error that `attempt` throws; fails the test (and answers internalError) when it throws
// nothing.
inline V3Error refusal(const std::function<void()>& attempt) {
  // Only V3Error is caught; another exception type passes through to the caller.
  try {
    attempt();
  } catch (const V3Error& error) {
    return error;
  }
  // ADD_FAILURE does not end the test, so a value must still be returned for the caller's
  // comparison.
  ADD_FAILURE() << "nothing thrown";
  return V3Error(V3ErrorCode::internalError);
}

// Whether `text` is `prefix` followed by exactly `digits` lowercase hexadecimal digits.
inline bool isPrefixedHex(std::string_view text, std::string_view prefix, std::size_t digits) {
  // The prefix test comes first in effect for substr() below, which throws when its start lies
  // past the end. With "item-" and 64 digits the text must be exactly 69 characters long;
  // uppercase digits fail.
  if (!text.starts_with(prefix) || text.size() != prefix.size() + digits) return false;
  return text.substr(prefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

inline V3Error conflict(const ItemID& itemID, std::string detail) {
  return V3Error(V3ErrorCode::conflict, itemID, std::move(detail));
}

inline std::shared_ptr<InMemoryAgentItemIndex> makeIndex(std::vector<std::string> rootNames = {"Documents"},
                                                         std::string epoch = "ep1", std::int64_t startSeq = 0) {
  // With the default startSeq of 0 the first journaled step gets sequence number 1, which tests
  // rely on when they write anchors as plain numbers.
  return std::make_shared<InMemoryAgentItemIndex>(std::move(epoch), startSeq, rootNames,
                                                  V3NameRules::apfsDefault(V3NameRules::defaultExcludedDirectoryNames()),
                                                  V3DeleteDisposition::originTrash);
}

// The four mutations, each in its own mutate() call.
inline V3MutationEffect created(AgentItemIndex& index, const ItemID& parent, const std::string& name,
                                V3ItemKind kind = V3ItemKind::file) {
  // The parent is named in the list given to mutate() as well as in the step itself.
  return index.mutate({parent}, [&](AgentIndexMutation& m) { return m.created(parent, name, kind, "/unused"); });
}
inline V3MutationEffect moved(AgentItemIndex& index, const ItemID& item, const ItemID& to, const std::string& name) {
  // Only the destination folder is listed, not the one the item leaves.
  return index.mutate({to}, [&](AgentIndexMutation& m) { return m.moved(item, to, name); });
}
inline V3MutationEffect deleted(AgentItemIndex& index, const ItemID& item) {
  return index.mutate({}, [&](AgentIndexMutation& m) { return m.deleted(item); });
}
inline V3MutationEffect replaced(AgentItemIndex& index, const ItemID& item) {
  return index.mutate({}, [&](AgentIndexMutation& m) { return m.replacedContent(item, "/unused"); });
}

// Keeps the order and any repeated names, so results can be compared as sequences.
inline std::vector<std::string> names(const std::vector<V3ItemRecord>& records) {
  std::vector<std::string> result;
  for (const auto& record : records) result.push_back(record.name);
  return result;
}

}  // namespace kestrova::doublestest
