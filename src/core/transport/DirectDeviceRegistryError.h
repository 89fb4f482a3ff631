#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "core/records/Identifier.h"

namespace kestrova {

// The error of the paired-device registry and its file. what() is the message the system shows.
// Equal when case and payload are equal.
class DirectDeviceRegistryError : public std::exception {
 public:
  enum class Case {
    duplicateDeviceID,
    unsupportedSchemaVersion,
    readFailed,
    writeFailed,
    invalidDeviceID,
    invalidPublicKey,
    invalidAgreementPublicKey,
    encodingFailed,
    decodingFailed,
  };

  static DirectDeviceRegistryError duplicateDeviceID(const DeviceID& deviceID);
  static DirectDeviceRegistryError unsupportedSchemaVersion(std::int64_t version);
  static DirectDeviceRegistryError readFailed(const std::string& description);
  static DirectDeviceRegistryError writeFailed(const std::string& description);
  static DirectDeviceRegistryError invalidDeviceID();
  static DirectDeviceRegistryError invalidPublicKey();
  static DirectDeviceRegistryError invalidAgreementPublicKey();
  static DirectDeviceRegistryError encodingFailed();
  static DirectDeviceRegistryError decodingFailed();

  Case errorCase() const { return case_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const DirectDeviceRegistryError& left, const DirectDeviceRegistryError& right) {
    return left.case_ == right.case_ && left.payload_ == right.payload_;
  }

 private:
  DirectDeviceRegistryError(Case errorCase, std::string message, std::string payload = {})
      : case_(errorCase), message_(std::move(message)), payload_(std::move(payload)) {}

  Case case_;
  std::string message_;
  std::string payload_;  // the device ID, version or description the case carries
};

}  // namespace kestrova
