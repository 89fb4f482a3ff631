#pragma once

namespace kestrova {

// A store that holds a connection its owner should close when it shuts down. Closing twice is
// harmless; after closing, operations that reach the storage throw the store's own error.
class ProviderLocalIndexClosing {
 public:
  virtual ~ProviderLocalIndexClosing() = default;
  virtual void close() = 0;
};

}  // namespace kestrova
