/*
 * Composes the what() text up front from message_, which is declared before description_ and so is
 * already initialised.
 */
#include "platform/cloud/CloudRecordStoreError.h"

namespace kestrova {

CloudRecordStoreError::CloudRecordStoreError(Code code, std::string message)
    : code_(code),
      message_(std::move(message)),
      description_("record store error " + std::to_string(static_cast<int>(code)) + ": " + message_) {}

}  // namespace kestrova
