/*
 * Sends item moves and deletions to the paired Mac: each call builds a route executor, which runs
 * the request with an endpoint configuration it supplies, and the effect in the reply is handed
 * back to the caller.
 */
#include "phone/v3client/DirectLanV3ItemMutations.h"

#include "phone/lan/DirectLanMutationClient.h"

namespace kestrova {
namespace {

// Called inside the lambda, so each run of it gets a client bound to the configuration just passed
// in.
DirectLanMutationClient clientFor(const DirectLanEndpointConfig& config) {
  return DirectLanMutationClient(config, std::nullopt, nullptr);
}

}  // namespace

DirectLanV3ItemMutations::DirectLanV3ItemMutations(DirectLanAppGroupConfigReader reader,
                                                   DirectLanAppGroupRouteExecutor::Options executorOptions)
    : reader_(std::move(reader)), executorOptions_(std::move(executorOptions)) {}

std::optional<V3MutationEffect> DirectLanV3ItemMutations::move(const ItemID& itemID, const ItemID& toParent,
                                                               const std::string& name) {
  // Built anew from the stored reader and options, so calls share no executor.
  const DirectLanAppGroupRouteExecutor executor(reader_, executorOptions_);
  return executor.perform([&](const DirectLanEndpointConfig& config) {
    return clientFor(config).moveItem(itemID, toParent, name).effect;
  });
}

std::optional<V3MutationEffect> DirectLanV3ItemMutations::deleteItem(const ItemID& itemID) {
  const DirectLanAppGroupRouteExecutor executor(reader_, executorOptions_);
  return executor.perform(
      [&](const DirectLanEndpointConfig& config) { return clientFor(config).deleteItem(itemID).effect; });
}

}  // namespace kestrova
