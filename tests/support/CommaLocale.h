#pragma once

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrova::testing {

// Puts the process under a German locale, whose decimal point is a comma, for the life of the
// object, and puts the previous one back after. The locale is built into a scratch folder with
// localedef (machines often have no compiled locale but C), found through LOCPATH. Locale changes
// are process-wide: use it only in a test that starts no threads of its own.
class CommaLocale {
 public:
  CommaLocale() : folder_(std::filesystem::temp_directory_path() / ("comma-locale-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(folder_);
    const std::string command = "localedef -i de_DE -f UTF-8 '" + (folder_ / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    // localedef warns (and exits 1) over details of the source it still compiles.
    if (std::system(command.c_str()) != 0 && !std::filesystem::exists(folder_ / "de_DE.UTF-8")) return;
    if (const char* path = std::getenv("LOCPATH")) savedPath_ = path;
    savedLocale_ = std::setlocale(LC_ALL, nullptr);
    ::setenv("LOCPATH", folder_.c_str(), 1);
    active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr && std::string(std::localeconv()->decimal_point) == ",";
  }

  ~CommaLocale() {
    if (!savedLocale_.empty()) std::setlocale(LC_ALL, savedLocale_.c_str());
    if (savedPath_) {
      ::setenv("LOCPATH", savedPath_->c_str(), 1);
    } else {
      ::unsetenv("LOCPATH");
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  // Whether the comma locale is in effect; without it (no localedef, no locale sources) the test
  // should skip rather than pass.
  bool active() const { return active_; }

 private:
  std::filesystem::path folder_;
  std::optional<std::string> savedPath_;
  std::string savedLocale_;
  bool active_ = false;
};

}  // namespace kestrova::testing
