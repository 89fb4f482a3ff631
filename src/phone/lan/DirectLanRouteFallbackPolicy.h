#pragma once

#include <exception>

namespace kestrova {

// Whether a request that failed at one address may be tried again at another.
struct DirectLanRouteFallbackPolicy {
  // True for any URLError (a cancelled load included: a refused pin also surfaces as a TLS error and
  // another address may hold the right certificate), for a broken or refused connection
  // (DirectLanTransientConnectionError::matches), and for an invalidHTTPStatus above 499 of the
  // downloader or of the mutation client. False for every other error, statuses up to 499 included:
  // the Mac answered, and another address would give the same answer.
  static bool shouldFallback(const std::exception& error);
};

}  // namespace kestrova
