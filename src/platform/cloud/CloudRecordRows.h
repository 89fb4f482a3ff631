#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/cloud/CloudRecordDatabase.h"
#include "platform/cloud/CloudStoredField.h"

namespace kestrova {

// Gathers the rows of a record read (one row per field, the rows of one record next to each other,
// a record without fields as one row with no field) into records. Both stores read this way.
class CloudRecordRows {
 public:
  explicit CloudRecordRows(std::string zone) : zone_(std::move(zone)) {}

  // One row. `field` is absent for a record without fields.
  void add(const std::string& name, const std::string& type, const std::optional<std::string>& field,
           CloudStoredField stored);

  // The records in the order their first rows came; a record with a damaged field becomes an
  // internalError naming the record and the field.
  std::vector<std::pair<std::string, CloudRecordResult>> take();

 private:
  struct Pending {
    CloudRecord record;
    std::optional<std::string> damagedField;
  };
  std::string zone_;
  std::vector<Pending> pending_;
};

}  // namespace kestrova
