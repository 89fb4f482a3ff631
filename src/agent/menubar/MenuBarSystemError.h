#pragma once

#include <stdexcept>
#include <string>

namespace kestrova {

// What the tray's system actions report. what() is the message the tray shows:
//   systemctlFailed      its output, trimmed; "systemctl ended with status <status>." without any
//   publicIPUnavailable  "Unavailable"
// Equal when case, status and output are.
class MenuBarSystemError : public std::runtime_error {
 public:
  enum class Case { systemctlFailed, publicIPUnavailable };

  static MenuBarSystemError systemctlFailed(int exitStatus, std::string output);
  static MenuBarSystemError publicIPUnavailable();

  Case errorCase() const { return case_; }
  int exitStatus() const { return exitStatus_; }
  const std::string& output() const { return output_; }

  friend bool operator==(const MenuBarSystemError& left, const MenuBarSystemError& right) {
    return left.case_ == right.case_ && left.exitStatus_ == right.exitStatus_ && left.output_ == right.output_;
  }

 private:
  MenuBarSystemError(Case errorCase, int exitStatus, std::string output, const std::string& message);

  Case case_;
  int exitStatus_;
  std::string output_;
};

}  // namespace kestrova
