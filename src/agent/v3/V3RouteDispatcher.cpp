/*
 * Turns a decoded route and a raw request body into the encoded bytes of the answer. Each route
 * decodes its body, checks the request, and only then hands it to the index or to the write
 * operations, so a refused request reaches neither handler. Refusals leave route() as exceptions;
 * encodeError() turns a V3Error into a body in the same response envelope. The limits used by the
 * checks are cached from the index's hello answer and shared between threads under lock_.
 */
#include "agent/v3/V3RouteDispatcher.h"

#include "core/v3/V3HelloRules.h"
#include "core/v3/V3Protocol.h"
#include "core/v3/V3RequestRules.h"
#include "core/v3/V3Response.h"
#include "core/v3/V3Empty.h"
#include "core/v3/V3UploadRules.h"

namespace kestrova {

namespace {

template <class Result>
Bytes encode(Result result) {
  return V3Protocol::encode(V3Response<Result>(std::move(result)));
}

template <class Request>
Request decode(const Bytes& body) {
  return V3Protocol::decodeRequest<Request>(body);
}

// Stands in while no write operations are plugged in: every writing route fails after its checks.
class NoWriteOperations final : public V3WriteOperations {
 public:
  V3MutationEffect create(const V3CreateRequest&) override { throw unavailable(); }
  V3UploadStartResponse startUpload(const V3UploadStartRequest&, const V3RequestContext&) override {
    throw unavailable();
  }
  V3UploadChunkResponse receiveChunk(const V3UploadChunkRequest&, const V3RequestContext&) override {
    throw unavailable();
  }
  V3MutationEffect commitUpload(const V3UploadCommitRequest&, const V3RequestContext&) override {
    throw unavailable();
  }

 private:
  static V3Error unavailable() { return V3Error(V3ErrorCode::internalError); }
};

}  // namespace

V3RouteDispatcher::V3RouteDispatcher(std::shared_ptr<AgentItemIndex> index, std::filesystem::path uploadsDirectory,
                                     std::shared_ptr<V3WriteOperations> writes)
    : index_(std::move(index)),
      paths_(index_),
      uploadsDirectory_(std::move(uploadsDirectory)),
      writes_(writes ? std::move(writes) : std::make_shared<NoWriteOperations>()) {}

// Copies the cached limits out under the lock, or asks the index with the lock released. Two
// threads that miss together may both ask, and the later store wins. When hello throws, nothing is
// cached and the next call asks again.
V3Limits V3RouteDispatcher::limits() {
  {
    std::lock_guard guard(lock_);
    if (cachedLimits_) return *cachedLimits_;
  }
  const auto fetched = index_->hello().limits;
  storeLimits(fetched);
  return fetched;
}

void V3RouteDispatcher::storeLimits(const V3Limits& limits) {
  std::lock_guard guard(lock_);
  cachedLimits_ = limits;
}

V3WriteOperations& V3RouteDispatcher::writes() { return *writes_; }

Bytes V3RouteDispatcher::route(V3Route route, const Bytes& body, const V3RequestContext& context) {
  switch (route) {
    case V3Route::hello: {
      const auto request = decode<V3HelloRequest>(body);
      V3HelloRules::check(request);
      auto hello = index_->hello();
      // Refreshes the cache on every hello answer, and must come before the move below gives the
      // answer away.
      storeLimits(hello.limits);
      return encode(std::move(hello));
    }
    case V3Route::list: {
      const auto request = decode<V3ListRequest>(body);
      // One copy serves both the check and the response bound, so a hello on another thread cannot
      // change the limits between the two.
      const auto limits = this->limits();
      V3RequestRules::check(request, limits);
      return encode(index_->list(request, limits.responsePlaintextMaxBytes));
    }
    case V3Route::items: {
      const auto request = decode<V3ItemsRequest>(body);
      const auto limits = this->limits();
      V3RequestRules::check(request, limits);
      return encode(index_->items(request, limits.responsePlaintextMaxBytes));
    }
    case V3Route::changes: {
      const auto request = decode<V3ChangesRequest>(body);
      const auto limits = this->limits();
      V3RequestRules::check(request, limits);
      return encode(index_->changes(request, limits.responsePlaintextMaxBytes));
    }
    case V3Route::revalidate: {
      const auto request = decode<V3RevalidateRequest>(body);
      V3RequestRules::check(request, limits());
      return encode(index_->revalidate(request));
    }
    case V3Route::search: {
      const auto request = decode<V3SearchRequest>(body);
      const auto limits = this->limits();
      V3RequestRules::check(request, limits);
      return encode(index_->search(request, limits.responsePlaintextMaxBytes));
    }
    case V3Route::create: {
      const auto request = decode<V3CreateRequest>(body);
      // With an empty cache the argument calls the index first, so a failing hello ends the
      // request before anything is created.
      V3RequestRules::check(request, limits());
      return encode(writes().create(request));
    }
    case V3Route::uploadStart: {
      const auto request = decode<V3UploadStartRequest>(body);
      // An upload start consults no limit; the fetch only fills the cache, as on every route that does.
      V3RequestRules::check(request, limits());
      return encode(writes().startUpload(request, context));
    }
    case V3Route::uploadChunk: {
      const auto request = decode<V3UploadChunkRequest>(body);
      // The bound is a constant, so a chunk never has to ask the index for limits.
      V3RequestRules::check(request, V3UploadRules::maxChunkBytes);
      return encode(writes().receiveChunk(request, context));
    }
    case V3Route::uploadCommit: {
      const auto request = decode<V3UploadCommitRequest>(body);
      V3RequestRules::check(request);
      return encode(writes().commitUpload(request, context));
    }
  }
  // Reached only by a route value that matches no case, since each case returns.
  throw V3Error(V3ErrorCode::protocolUnsupported);
}

Bytes V3RouteDispatcher::encodeError(const V3Error& error) const {
  try {
    return V3Protocol::encode(V3Response<V3Empty>(error));
  } catch (const std::exception&) {
    // Encoding the error can itself throw; the fixed body still gives the caller bytes to send.
    return bytesOf(internalErrorBody);
  }
}

}  // namespace kestrova
