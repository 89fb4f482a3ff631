/*
 * Folds joined rows into records. add() merges each row into the last pending record or starts a
 * new one, and take() turns the pending list into results, then empties it for the next read.
 */
#include "platform/cloud/CloudRecordRows.h"

namespace kestrova {

void CloudRecordRows::add(const std::string& name, const std::string& type, const std::optional<std::string>& field,
                          CloudStoredField stored) {
  // Only the last record is compared, so rows of one name that do not lie next to each other would
  // give two records.
  if (pending_.empty() || pending_.back().record.name != name) {
    pending_.push_back(Pending{CloudRecord{type, name, zone_, {}, {}}, std::nullopt});
  }
  Pending& current = pending_.back();
  if (!field) return;
  if (auto value = stored.value()) {
    current.record.fields.insert_or_assign(*field, std::move(*value));
  } else if (!current.damagedField) {
    // The first damaged field is kept: if a and then b are damaged, the error names a.
    current.damagedField = *field;
  }
}

std::vector<std::pair<std::string, CloudRecordResult>> CloudRecordRows::take() {
  std::vector<std::pair<std::string, CloudRecordResult>> out;
  out.reserve(pending_.size());
  for (auto& pending : pending_) {
    std::string name = pending.record.name;
    if (pending.damagedField) {
      out.emplace_back(name, CloudRecordStoreError(CloudRecordStoreError::Code::internalError,
                                                   "record " + name + ": field " + *pending.damagedField +
                                                       " is damaged"));
    } else {
      out.emplace_back(std::move(name), std::move(pending.record));
    }
  }
  pending_.clear();
  return out;
}

}  // namespace kestrova
