#pragma once

#include <optional>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// Reads the body of a request that is read ahead (sent right behind the request being answered)
// as its bytes arrive, on a thread beside the one that receives them, so that work on the body is
// done by the time the request's turn comes. Used by one thread at a time.
class AheadBodyReader {
 public:
  virtual ~AheadBodyReader() = default;
  // The body's bytes received so far: every call gives what the one before gave, and more.
  virtual void received(ByteView soFar) = 0;
  // Once the whole body is in: what goes with the body to its request, or nothing. What it throws
  // goes with the body instead.
  virtual std::optional<Bytes> finish(ByteView whole) = 0;
};

}  // namespace kestrova
