/*
 * Keeps set and cleared fields disjoint: whichever of set() and clear() came last for a name
 * decides.
 */
#include "platform/cloud/CloudRecord.h"

namespace kestrova {

void CloudRecord::set(const std::string& field, CloudRecordValue value) {
  clearedFields.erase(field);
  fields.insert_or_assign(field, std::move(value));
}

void CloudRecord::clear(const std::string& field) {
  fields.erase(field);
  clearedFields.insert(field);
}

// The pointer stays valid until that field is erased or the record destroyed.
const CloudRecordValue* CloudRecord::find(std::string_view field) const {
  const auto found = fields.find(field);
  return found == fields.end() ? nullptr : &found->second;
}

}  // namespace kestrova
