#include <gtest/gtest.h>

#include <random>
#include <set>

#include "PairingTestSupport.h"
#include "core/pairing/DirectPairRequest.h"
#include "core/pairing/DirectPairingInvitation.h"
#include "core/pairing/DirectPairingProtocolError.h"
#include "platform/json/Json.h"

// Seeded mutations of a valid invitation text and of a valid pair request body: every one must end
// in an accepted value or in the documented error of its decoder, never in another exception or a
// sanitizer report. The seeds are fixed, so a failure names its input and repeats.

namespace kestrova {
namespace pairing_mutation_test {

using namespace pairing_test;

constexpr int kMutations = 10'000;

std::string mutated(std::string text, std::mt19937& random, std::string_view alphabet) {
  const int edits = std::uniform_int_distribution<int>(1, 4)(random);
  for (int edit = 0; edit < edits && !text.empty(); ++edit) {
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(random);
    const char symbol = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
    switch (std::uniform_int_distribution<int>(0, 5)(random)) {
      case 0: text[at] = symbol; break;
      case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), symbol); break;
      case 2: text.erase(at, 1); break;
      case 3: text.resize(at); break;
      case 4: text[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random)); break;
      default: text.insert(at, text.substr(at, std::uniform_int_distribution<std::size_t>(1, 8)(random))); break;
    }
  }
  return text;
}

TEST(PairingMutation, InvitationTextsGiveOnlyInvitationErrors) {
  const std::string valid = fixedInvitation().encodedString();
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=+/ :";
  std::mt19937 random(20240601);
  int accepted = 0;
  std::set<DirectPairingInvitationError::Case> refusals;
  for (int index = 0; index < kMutations; ++index) {
    const std::string text = mutated(valid, random, alphabet);
    try {
      const auto invitation = DirectPairingInvitation::decode(text);
      invitation.validate(dates::fromWholeSeconds(kExpiresAt - 1));
      // Whatever was accepted must encode again and read back as itself.
      EXPECT_EQ(DirectPairingInvitation::decode(invitation.encodedString()), invitation) << text;
      ++accepted;
    } catch (const DirectPairingInvitationError& error) {
      refusals.insert(error.errorCase());
    } catch (const std::exception& error) {
      ADD_FAILURE() << "mutation " << index << " (" << text << ") threw " << error.what();
    }
  }
  EXPECT_LT(accepted, kMutations);
  // The mutations reach past the text layer into the fields, not only "damaged".
  EXPECT_GE(refusals.size(), 5u);
}

TEST(PairingMutation, PairRequestBodiesGiveOnlyJsonOrFieldErrors) {
  const JsonFormat format = DirectPairRequest::jsonFormat();
  const std::string valid = Json::encode(
      DirectPairRequest::make(fixedInvitation(), DeviceID("phone-42"), "Ada's iPhone", PlatformKind::iPhone, phonePrivateKey()),
      format);
  const std::string alphabet = "{}[]\":,\\ 0123456789abcdefABCDEF-_+/=ntrufel.\xc3\xa9";
  std::mt19937 random(20240602);
  for (int index = 0; index < kMutations; ++index) {
    const std::string body = mutated(valid, random, alphabet);
    try {
      const auto request = Json::decode<DirectPairRequest>(body, format);
      const auto code = request.pairingCodeData();
      if (code) (void)request.hasValidProof(*code);
      (void)request.hasValidDeviceSignature();
      (void)request.requestDigestHex();
      request.validateFields();
    } catch (const JsonError&) {
    } catch (const DirectPairingProtocolError&) {
    } catch (const std::exception& error) {
      ADD_FAILURE() << "mutation " << index << " (" << body << ") threw " << error.what();
    }
  }
}

}  // namespace pairing_mutation_test
}  // namespace kestrova
