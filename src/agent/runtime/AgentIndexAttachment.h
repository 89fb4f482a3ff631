#pragma once

#include <memory>

#include "core/v3/AgentItemIndex.h"

namespace kestrova {

// Where the LAN server takes the item index its V3 routes answer from. The server replaces its
// index (and the V3 dispatcher over it) under its own item-index lock.
class AgentIndexAttachment {
 public:
  virtual ~AgentIndexAttachment() = default;

  // Serves the V3 routes from `index`; nullptr leaves them without an index (snapshot mode).
  virtual void setItemIndex(std::shared_ptr<AgentItemIndex> index) = 0;
};

}  // namespace kestrova
