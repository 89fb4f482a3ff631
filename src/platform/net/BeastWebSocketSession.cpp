#include <string>

#include "platform/net/BeastWebSocketTaskMakers.h"
#include "platform/net/URLComponents.h"
#include "platform/net/WebSocketTask.h"

namespace kestrova {

std::unique_ptr<WebSocketTask> BeastWebSocketSession::makeTask(WebSocketRequest request) {
  const auto parts = URLComponents::parse(request.url);
  std::string scheme = parts ? parts->scheme : std::string();
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (scheme == "wss") return makeTLSBeastWebSocketTask(std::move(request));
  // Anything else that is not ws:// fails in resume(), as a bad URL.
  return makePlainBeastWebSocketTask(std::move(request));
}

}  // namespace kestrova
