/*
 * Wraps work in a named savepoint on a borrowed connection, with open_ telling the destructor
 * whether the work must be undone.
 */
#include "platform/sqlite/SQLiteSavepoint.h"

#include <algorithm>
#include <cctype>

#include "platform/diagnostics/Precondition.h"

namespace kestrova {

namespace {

bool isPlainIdentifier(const std::string& name) {
  if (name.empty()) return false;
  // std::isalnum is undefined for a negative char, hence the unsigned parameter.
  const auto isWordCharacter = [](unsigned char character) { return std::isalnum(character) || character == '_'; };
  return !std::isdigit(static_cast<unsigned char>(name.front())) &&
         std::all_of(name.begin(), name.end(), [&](char character) { return isWordCharacter(character); });
}

}  // namespace

SQLiteSavepoint::SQLiteSavepoint(SQLiteConnection& connection, std::string name)
    : connection_(connection), name_(std::move(name)) {
  KESTROVA_PRECONDITION(isPlainIdentifier(name_), "a savepoint name is a plain identifier");
  connection_.execute("SAVEPOINT " + name_);
}

SQLiteSavepoint::~SQLiteSavepoint() {
  if (!open_) return;
  try {
    connection_.execute("ROLLBACK TO " + name_);
    // ROLLBACK TO undoes the work but leaves the savepoint on the stack; RELEASE takes it off.
    connection_.execute("RELEASE " + name_);
  } catch (...) {
  }
}

void SQLiteSavepoint::release() {
  connection_.execute("RELEASE " + name_);
  // Reached only when RELEASE succeeded.
  open_ = false;
}

}  // namespace kestrova
