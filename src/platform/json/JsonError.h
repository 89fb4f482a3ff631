#pragma once

#include <stdexcept>
#include <string>

namespace kestrova {

// A JSON document that cannot be read as the expected type, or a value that cannot be written.
// `codingPath` names the offending value ("items[2].name"; empty for the document itself).
class JsonError : public std::runtime_error {
 public:
  enum class Kind {
    keyNotFound,    // a required key is missing
    valueNotFound,  // null where a value is required
    typeMismatch,   // a value of the wrong JSON type
    dataCorrupted,  // a value of the right type that breaks its own rule, or text that is not JSON
    invalidValue,   // encoding: a value JSON cannot carry (a non-finite number)
  };

  JsonError(Kind kind, std::string codingPath, std::string description)
      : std::runtime_error(format(codingPath, description)),
        kind_(kind),
        codingPath_(std::move(codingPath)),
        description_(std::move(description)) {}

  Kind kind() const { return kind_; }
  const std::string& codingPath() const { return codingPath_; }
  const std::string& description() const { return description_; }

 private:
  static std::string format(const std::string& path, const std::string& description) {
    return path.empty() ? description : path + ": " + description;
  }

  Kind kind_;
  std::string codingPath_;
  std::string description_;
};

}  // namespace kestrova
