/*
 * Pins down how failures held as exception pointers are judged. One table sorts protocol,
 * transport, engine, direct LAN and platform errors into the classes of Failure. The next puts
 * errors to the provider engine, which says whether the computer was out of reach, whether the
 * work was cancelled and how the failure reads in words. A loop walks each of these tables, so a
 * new case is a new row. The last test reads offline mutation kinds from their raw texts.
 */
#include "phone/v3client/V3MutationFailure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "phone/connectivity/DirectEndpointFallbackError.h"
#include "phone/lan/DirectLanMutationClientError.h"
#include "phone/lan/DirectLanSnapshotDownloaderError.h"
#include "phone/store/ProviderLocalIndexError.h"
#include "core/v3/V3Error.h"
#include "phone/v3client/V3ClientError.h"
#include "phone/v3client/V3EngineError.h"
#include "phone/v3client/V3OfflineMutation.h"
#include "phone/v3client/V3ProviderEngine.h"
#include "phone/v3client/V3TransportError.h"
#include "platform/net/URLError.h"

namespace kestrova {
namespace v3_mutation_failure_test {

using Failure = V3MutationFailure;
using Transport = V3TransportError::Case;
using Engine = V3EngineError::Case;
using MutationClient = DirectLanMutationClientError;

// The error is taken by value and stored under its static type, so a row must pass the concrete
// class. An argument typed as a base class would be sliced to that base, and the judgement under
// test could then change.
template <class Error>
std::exception_ptr failure(Error error) {
  // The parameter is this function's own copy, so moving from it leaves the caller's error
  // untouched.
  return std::make_exception_ptr(std::move(error));
}

// The middle argument, the item, stays empty. The detail is what varies, because it decides the
// class of a conflict: uploadIncomplete makes it transient, while baseContentHash or no detail at
// all leaves it a conflict.
V3Error conflictWith(std::optional<std::string> detail) {
  return V3Error(V3ErrorCode::conflict, std::nullopt, std::move(detail));
}

// The class depends on the error's type as well as on its number. HTTP 401 is transient when the
// transport reports it but refused when the mutation client does, whereas 500 and 503 are offline
// from both.
TEST(V3MutationFailure, SortsEveryFailureIntoItsClass) {
  struct Case {
    // Printed when a row fails; it plays no part in the judgement.
    const char* name;
    std::exception_ptr error;
    Failure expected;
  };
  // Rows sit on both sides of the edges. For the mutation client 400, 401 and 499 are refused, 500
  // to 599 offline, and 302 and 600, outside both ranges, transient. Out of the 4xx range 408, 425
  // and 429 are taken as transient, 404 and 410 as already gone. Conflict details match by exact
  // case, so UploadIncomplete stays a conflict. An error without a rule of its own, such as
  // runtime_error, ends up transient.
  const Case cases[] = {
      {"notFound", failure(V3Error(V3ErrorCode::notFound)), Failure::alreadyGone},
      {"notAFolder", failure(V3Error(V3ErrorCode::notAFolder)), Failure::alreadyGone},
      {"upload incomplete", failure(conflictWith("uploadIncomplete")), Failure::transient},
      {"hash mismatch", failure(conflictWith("hashMismatch")), Failure::transient},
      {"restart offset", failure(conflictWith("restartOffset")), Failure::transient},
      {"conflict without detail", failure(conflictWith(std::nullopt)), Failure::conflict},
      {"detail in another case", failure(conflictWith("UploadIncomplete")), Failure::conflict},
      {"other conflict", failure(conflictWith("baseContentHash")), Failure::conflict},
      {"diskLow", failure(V3Error(V3ErrorCode::diskLow)), Failure::offline},
      {"rootUnavailable", failure(V3Error(V3ErrorCode::rootUnavailable)), Failure::offline},
      {"internalError", failure(V3Error(V3ErrorCode::internalError)), Failure::offline},
      {"nameExists", failure(V3Error(V3ErrorCode::nameExists)), Failure::refused},
      {"limitExceeded", failure(V3Error(V3ErrorCode::limitExceeded)), Failure::refused},
      {"protocolUnsupported", failure(V3Error(V3ErrorCode::protocolUnsupported)), Failure::refused},
      {"HTTP 503", failure(V3TransportError::httpStatus(503)), Failure::offline},
      {"HTTP 500", failure(V3TransportError::httpStatus(500)), Failure::offline},
      {"HTTP 401", failure(V3TransportError::httpStatus(401)), Failure::transient},
      {"HTTP 0", failure(V3TransportError::httpStatus(0)), Failure::transient},
      {"timedOut", failure(V3TransportError(Transport::timedOut)), Failure::offline},
      {"noRoute", failure(V3TransportError(Transport::noRoute)), Failure::offline},
      {"replayed", failure(V3TransportError(Transport::replayed)), Failure::transient},
      {"relay quota", failure(V3TransportError(Transport::relayQuotaExceeded)), Failure::transient},
      {"unsigned", failure(V3TransportError(Transport::unsignedResponse)), Failure::transient},
      {"unauthorized", failure(V3TransportError(Transport::unauthorized)), Failure::refused},
      {"too large", failure(V3TransportError(Transport::responseTooLarge)), Failure::refused},
      {"needs repair", failure(V3TransportError(Transport::needsRepair)), Failure::refused},
      {"noSuchItem", failure(V3EngineError::noSuchItem(ItemID("item-a"))), Failure::alreadyGone},
      {"serverUnreachable", failure(V3EngineError(Engine::serverUnreachable)), Failure::offline},
      {"memoryPressure", failure(V3EngineError(Engine::memoryPressure)), Failure::transient},
      {"uploadSourceChanged", failure(V3EngineError(Engine::uploadSourceChanged)), Failure::transient},
      {"engine originTooOld", failure(V3EngineError(Engine::originTooOld)), Failure::refused},
      {"mutation 408", failure(MutationClient::invalidHTTPStatus(408, "/items/a")), Failure::transient},
      {"mutation 425", failure(MutationClient::invalidHTTPStatus(425, "/items/a")), Failure::transient},
      {"mutation 429", failure(MutationClient::invalidHTTPStatus(429, "/items/a")), Failure::transient},
      {"mutation 404", failure(MutationClient::invalidHTTPStatus(404, "/items/a")), Failure::alreadyGone},
      {"mutation 410", failure(MutationClient::invalidHTTPStatus(410, "/items/a")), Failure::alreadyGone},
      {"mutation 400", failure(MutationClient::invalidHTTPStatus(400, "/items/a")), Failure::refused},
      {"mutation 401", failure(MutationClient::invalidHTTPStatus(401, "/items/a")), Failure::refused},
      {"mutation 499", failure(MutationClient::invalidHTTPStatus(499, "/items/a")), Failure::refused},
      {"mutation 500", failure(MutationClient::invalidHTTPStatus(500, "/items/a")), Failure::offline},
      {"mutation 503", failure(MutationClient::invalidHTTPStatus(503, "/items/a")), Failure::offline},
      {"mutation 599", failure(MutationClient::invalidHTTPStatus(599, "/items/a")), Failure::offline},
      {"mutation 302", failure(MutationClient::invalidHTTPStatus(302, "/items/a")), Failure::transient},
      {"mutation 600", failure(MutationClient::invalidHTTPStatus(600, "/items/a")), Failure::transient},
      {"mutation conflict", failure(MutationClient::conflict("/items/a", ItemID("item-a"), "old", "new")),
       Failure::conflict},
      // The relay quota answers 429 too, but only invalidHTTPStatus is judged by its status.
      {"mutation relay quota", failure(MutationClient::relayQuotaExceeded("/items/a", 10, 5)), Failure::transient},
      {"mutation invalid response", failure(MutationClient::invalidResponse()), Failure::transient},
      {"mutation bad URL", failure(MutationClient::invalidBaseURL("nowhere")), Failure::transient},
      {"connection refused", failure(URLError(URLErrorCode::cannotConnectToHost, "refused")), Failure::offline},
      {"connection reset", failure(std::system_error(ECONNRESET, std::generic_category())), Failure::offline},
      {"no address answered", failure(DirectEndpointFallbackError::noEndpoints()), Failure::offline},
      {"cancelled", failure(URLError(URLErrorCode::cancelled, "cancelled")), Failure::transient},
      {"anything else", failure(std::runtime_error("disk")), Failure::transient},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(classifyMutationFailure(c.error), c.expected) << c.name;
}

// The three questions are put to the same error because their answers must fit together: a
// cancelled URL error is a cancellation and must not also count as an unreachable computer.
TEST(V3ProviderEngineFailures, ReachabilityCancellationAndDescriptions) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool unreachable, cancellation;
    // An owning string, since several rows fill it from what() of a temporary error. A plain
    // pointer would dangle once the table is built.
    std::string description;
  };
  // Unreachable starts at status 500: HTTP 500, mutation 502 and download 503 count, HTTP 499 and
  // mutation 404 do not. Being out of reach is narrower than the offline class above, as diskLow
  // is offline there but reachable here. System errors are told apart by code: a refused
  // connection counts, an I/O error does not. The text for a V3 error gives its code alone,
  // without the item or the detail "full".
  const Case cases[] = {
      {"timed out", failure(V3TransportError(Transport::timedOut)), true, false, "The computer did not answer in time."},
      {"HTTP 500", failure(V3TransportError::httpStatus(500)), true, false, "The computer answered HTTP 500."},
      {"HTTP 499", failure(V3TransportError::httpStatus(499)), false, false, "The computer answered HTTP 499."},
      {"unauthorized", failure(V3TransportError(Transport::unauthorized)), false, false, "The computer refused this iPhone."},
      {"V3 error", failure(V3Error(V3ErrorCode::diskLow, ItemID("item-x"), std::string("full"))), false, false,
       "v3 error diskLow"},
      {"client refusal", failure(V3ClientError(V3ClientError::Case::pageMismatch)), false, false, "pageMismatch"},
      {"store refusal", failure(ProviderLocalIndexError(ProviderLocalIndexError::Case::staleListing)), false, false,
       "staleListing"},
      {"URL error", failure(URLError(URLErrorCode::networkConnectionLost, "lost")), true, false, "lost"},
      {"URL error, TLS", failure(URLError(URLErrorCode::secureConnectionFailed, "tls")), true, false, "tls"},
      {"cancelled", failure(URLError(URLErrorCode::cancelled, "cancelled")), false, true, "cancelled"},
      {"request failure", failure(V3ProviderEngine::RequestFailure("pull skipped")), false, false, "pull skipped"},
      {"no address answered", failure(DirectEndpointFallbackError::unreachable("https://mac.local:8443")), true, false,
       DirectEndpointFallbackError::unreachable("https://mac.local:8443").what()},
      {"connection refused", failure(std::system_error(ECONNREFUSED, std::generic_category())), true, false,
       std::system_error(ECONNREFUSED, std::generic_category()).what()},
      {"mutation 502", failure(MutationClient::invalidHTTPStatus(502, "/items/a")), true, false,
       MutationClient::invalidHTTPStatus(502, "/items/a").what()},
      {"mutation 404", failure(MutationClient::invalidHTTPStatus(404, "/items/a")), false, false,
       MutationClient::invalidHTTPStatus(404, "/items/a").what()},
      {"download 503", failure(DirectLanSnapshotDownloaderError::invalidHTTPStatus(503, "snapshot")), true, false,
       DirectLanSnapshotDownloaderError::invalidHTTPStatus(503, "snapshot").what()},
      {"system error", failure(std::system_error(std::make_error_code(std::errc::io_error))), false, false,
       std::system_error(std::make_error_code(std::errc::io_error)).what()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(V3ProviderEngine::isUnreachable(c.error), c.unreachable) << c.name;
    EXPECT_EQ(V3ProviderEngine::isCancellation(c.error), c.cancellation) << c.name;
    // The wording is compared in full, so changing a message in the engine means changing its row
    // here.
    EXPECT_EQ(V3ProviderEngine::describe(c.error), c.description) << c.name;
  }
  // With a stop requested, even a timeout counts as a cancellation. The first row of the table
  // shows the same error judged the other way when no token is passed.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE(V3ProviderEngine::isCancellation(failure(V3TransportError(Transport::timedOut)), stopped.get_token()));
}

// Reading is exact: no folding of case and no trimming.
TEST(V3OfflineMutationKind, ReadsOnlyItsFourTexts) {
  EXPECT_EQ(fromRawValue<V3OfflineMutationKind>("create"), V3OfflineMutationKind::create);
  EXPECT_EQ(fromRawValue<V3OfflineMutationKind>("modify"), V3OfflineMutationKind::modify);
  EXPECT_EQ(fromRawValue<V3OfflineMutationKind>("move"), V3OfflineMutationKind::move);
  // The text and the enumerator differ here because delete is a C++ keyword and cannot name an
  // enumerator.
  EXPECT_EQ(fromRawValue<V3OfflineMutationKind>("delete"), V3OfflineMutationKind::remove);
  // Near misses: other letter cases, the enumerator's own name instead of its text, the empty text
  // and a trailing space. An unknown text gives nullopt rather than a default kind.
  for (const char* text : {"Create", "DELETE", "remove", "", "move "}) {
    EXPECT_EQ(fromRawValue<V3OfflineMutationKind>(text), std::nullopt) << text;
  }
}

}  // namespace v3_mutation_failure_test
}  // namespace kestrova
