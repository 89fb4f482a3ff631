/*
 * Maps a route error's case to the status code and reason phrase of the HTTP answer, through two
 * switches that must stay in step.
 */
#include "agent/server/LanFileAPIServerRouteError.h"

namespace kestrova {

// The switch has no default, so compilers can warn about an unhandled enumerator; 500 is left for
// a value outside the enum.
int LanFileAPIServerRouteError::status() const {
  switch (case_) {
    case Case::badRequest: return 400;
    case Case::notFound: return 404;
    case Case::conflict: return 409;
    case Case::forbidden: return 403;
    case Case::unprocessable: return 422;
    case Case::serviceUnavailable: return 503;
    case Case::insufficientStorage: return 507;
  }
  return 500;
}

// A new case needs its phrase here too, or its status would go out with "Internal Server Error".
std::string LanFileAPIServerRouteError::reason() const {
  switch (case_) {
    case Case::badRequest: return "Bad Request";
    case Case::notFound: return "Not Found";
    case Case::conflict: return "Conflict";
    case Case::forbidden: return "Forbidden";
    case Case::unprocessable: return "Unprocessable Content";
    case Case::serviceUnavailable: return "Service Unavailable";
    case Case::insufficientStorage: return "Insufficient Storage";
  }
  return "Internal Server Error";
}

}  // namespace kestrova
