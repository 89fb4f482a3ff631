/*
 * Fixes the texts, equality and codes of the phone's transport and engine errors on values built
 * directly, with no client or connection involved. Tests that compare a caught error with an
 * expected one rely on the equality checked here.
 */
#include <gtest/gtest.h>

#include <string>

#include "phone/v3client/V3ClientError.h"
#include "phone/v3client/V3EngineError.h"
#include "phone/v3client/V3TransportError.h"

namespace kestrova {
namespace v3_errors_test {

TEST(V3TransportError, EachCaseDescribesItselfWithTheTextThePhoneShows) {
  using Case = V3TransportError::Case;
  // The status is printed as given, without a range check or digit grouping: 0 and 10000 appear
  // just as 404 does.
  const std::pair<V3TransportError, std::string> cases[] = {
      {V3TransportError::httpStatus(404), "The computer answered HTTP 404."},
      {V3TransportError::httpStatus(0), "The computer answered HTTP 0."},
      {V3TransportError::httpStatus(10000), "The computer answered HTTP 10000."},
      {V3TransportError(Case::needsRepair), "Pair this iPhone with the computer again."},
      {V3TransportError(Case::originTooOld), "Update the Kestrova agent on the computer."},
      {V3TransportError(Case::upgradeRequired), "Update the Kestrova app."},
      {V3TransportError(Case::unauthorized), "The computer refused this iPhone."},
      {V3TransportError(Case::replayed), "The computer refused a repeated request."},
      {V3TransportError(Case::relayQuotaExceeded), "The Kestrova Relay quota is used up."},
      {V3TransportError(Case::unsignedResponse), "The computer's answer was not signed."},
      {V3TransportError(Case::responseTooLarge), "The computer's answer was too large."},
      {V3TransportError(Case::timedOut), "The computer did not answer in time."},
      {V3TransportError(Case::noRoute), "No computer address is configured."},
  };
  // The expected text is a std::string, so the characters are compared and not two pointers.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
}

TEST(V3TransportError, EqualByCaseAndStatus) {
  using Case = V3TransportError::Case;
  EXPECT_EQ(V3TransportError(Case::timedOut), V3TransportError(Case::timedOut));
  EXPECT_NE(V3TransportError::httpStatus(404), V3TransportError::httpStatus(500));
  EXPECT_EQ(V3TransportError::httpStatus(503), V3TransportError::httpStatus(503));
  EXPECT_NE(V3TransportError(Case::timedOut), V3TransportError(Case::noRoute));
  // A status of 0 is still an HTTP status error; the case is compared as well as the number.
  EXPECT_NE(V3TransportError::httpStatus(0), V3TransportError(Case::timedOut));
}

// The code is the position of the case counted from 0: noSuchItem gives 0 and uploadSourceChanged
// gives 6. Inserting or moving a case before another therefore changes the later codes. The
// identifier takes part in equality.
TEST(V3EngineError, EqualByCaseAndItemWithTheCasePositionAsCode) {
  EXPECT_EQ(V3EngineError::noSuchItem(ItemID("item-a")), V3EngineError::noSuchItem(ItemID("item-a")));
  EXPECT_NE(V3EngineError::noSuchItem(ItemID("item-a")), V3EngineError::noSuchItem(ItemID("item-b")));
  EXPECT_EQ(V3EngineError(V3EngineError::Case::memoryPressure), V3EngineError(V3EngineError::Case::memoryPressure));
  EXPECT_NE(V3EngineError(V3EngineError::Case::needsRepair), V3EngineError(V3EngineError::Case::originTooOld));
  EXPECT_EQ(V3EngineError::noSuchItem(ItemID("item-a")).code(), 0);
  EXPECT_EQ(V3EngineError(V3EngineError::Case::uploadSourceChanged).code(), 6);
  // Unlike the transport errors, what() gives the bare case name here, not a sentence for the
  // user.
  EXPECT_STREQ(V3EngineError(V3EngineError::Case::syncAnchorExpired).what(), "syncAnchorExpired");
}

}  // namespace v3_errors_test
}  // namespace kestrova
