#pragma once

#include <string_view>

namespace kestrova {

// The outcome of checking who sent a request; the text is what the request log records.
enum class RequestAuthorization { ok, unauthorized, replayed };

constexpr std::string_view requestAuthorizationText(RequestAuthorization authorization) {
  switch (authorization) {
    case RequestAuthorization::ok: return "ok";
    case RequestAuthorization::unauthorized: return "unauthorized";
    case RequestAuthorization::replayed: return "replayed";
  }
  return "unauthorized";
}

}  // namespace kestrova
