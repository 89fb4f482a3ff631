#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace kestrova {

// A failure of the provider store's database. Equal when case and payload are equal. The store
// shows no text of its own: what() only spells the payload out for logs ("sqlite 5: database is
// locked", "schemaMismatch 2", "corruptRow items").
class ProviderStoreError : public std::exception {
 public:
  enum class Case {
    sqlite,          // SQLite refused something: its primary result code and its message
    schemaMismatch,  // the stored schema version is not the one this build reads
    corruptRow,      // a stored row does not turn back into a record
  };

  // code 21 (SQLite's misuse code) with "closed" when the connection is closed; "open failed" when
  // opening handed back no handle.
  static ProviderStoreError sqlite(int code, std::string message);
  // found: the stored number, -1 when the stored text is not a decimal integer.
  static ProviderStoreError schemaMismatch(std::int64_t found);
  // table: "items", "folders" or "fp_changes".
  static ProviderStoreError corruptRow(std::string table);
  static ProviderStoreError closed() { return sqlite(21, "closed"); }

  Case errorCase() const { return case_; }
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  std::int64_t found() const { return found_; }
  const std::string& table() const { return message_; }

  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const ProviderStoreError& left, const ProviderStoreError& right) {
    return left.case_ == right.case_ && left.code_ == right.code_ && left.message_ == right.message_ &&
           left.found_ == right.found_;
  }

 private:
  ProviderStoreError(Case errorCase, int code, std::string message, std::int64_t found);

  Case case_;
  int code_ = 0;
  std::string message_;  // the SQLite message, or the table of a corrupt row
  std::int64_t found_ = 0;
  std::string description_;
};

}  // namespace kestrova
