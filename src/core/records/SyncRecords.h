#pragma once

// The eight sync records in the form in which they are stored in the cloud database and exchanged
// between devices. Each record's constructor takes every field in order and asserts its rules;
// JSON keys equal the field names, optional fields are left out when absent. Decoding checks the
// same rules and fails with dataCorrupted, so no outside input can reach an assertion.

#include "core/records/BlobRecord.h"
#include "core/records/ConflictRecord.h"
#include "core/records/DeviceRecord.h"
#include "core/records/ItemRecord.h"
#include "core/records/KeyEnvelopeRecord.h"
#include "core/records/OperationRecord.h"
#include "core/records/RootRecord.h"
#include "core/records/TombstoneRecord.h"
