#pragma once

#include <exception>

namespace kestrova {

// The class of a failed change, which decides what the engine does with it.
enum class V3MutationFailure {
  offline,      // the agent cannot be reached now
  alreadyGone,  // the item no longer exists on the agent
  conflict,     // the agent's copy changed under the change
  refused,      // the change will not be accepted in its present form
  transient,    // worth trying again
};

// Sorts any failure into its class: the agent's V3 errors by code (and detail for conflicts), the
// mutation client's by case and HTTP status, the transport's by case and status, the engine's by
// case, anything else by whether it says the agent is unreachable.
V3MutationFailure classifyMutationFailure(const std::exception_ptr& failure);

}  // namespace kestrova
