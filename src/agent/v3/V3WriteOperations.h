#pragma once

#include "agent/v3/V3RequestContext.h"
#include "core/v3/V3CreateRequest.h"
#include "core/v3/V3MutationEffect.h"
#include "core/v3/V3UploadChunkRequest.h"
#include "core/v3/V3UploadChunkResponse.h"
#include "core/v3/V3UploadCommitRequest.h"
#include "core/v3/V3UploadStartRequest.h"
#include "core/v3/V3UploadStartResponse.h"

namespace kestrova {

// The four writing routes behind the dispatcher: inline creation and the three upload steps. The
// dispatcher hands over only requests that decoded and passed V3RequestRules, so an
// implementation starts from checked messages. Called from many connections at once; each
// operation throws V3Error for every refusal.
class V3WriteOperations {
 public:
  virtual ~V3WriteOperations() = default;

  virtual V3MutationEffect create(const V3CreateRequest& request) = 0;
  virtual V3UploadStartResponse startUpload(const V3UploadStartRequest& request, const V3RequestContext& context) = 0;
  virtual V3UploadChunkResponse receiveChunk(const V3UploadChunkRequest& request, const V3RequestContext& context) = 0;
  virtual V3MutationEffect commitUpload(const V3UploadCommitRequest& request, const V3RequestContext& context) = 0;
};

}  // namespace kestrova
