/*
 * Opening a sealed envelope while its bytes arrive must come to the same plaintext, or the same
 * error text, as opening it whole. Envelopes seals one message and offers both roads: wholeOpen is
 * the reference, and openedAsItComes hands growing prefixes to an opening before finishing it with
 * the whole envelope. The first test runs hand-made variants and checks which of them were opened
 * as they came; the second compares the two roads over random edits and cuts.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>

#include "TransportTestSupport.h"
#include "core/transport/DirectTransportCrypto.h"
#include "core/transport/DirectTransportEnvelopeOpening.h"

namespace kestrova {
namespace direct_transport_envelope_opening_test {

using namespace transport_test;

// What opening an envelope came to: its plaintext, or the error's text.
using Outcome = std::variant<Bytes, std::string>;

struct Envelopes {
  P256PrivateKey macKey = P256PrivateKey::generate();
  Bytes plaintext = Bytes(200'000, 0);

  Envelopes() {
    // The cast keeps the low eight bits: index 37 gives 259, stored as 3. As 7 is odd, the pattern
    // repeats only after 256 bytes.
    for (std::size_t index = 0; index < plaintext.size(); ++index) plaintext[index] = static_cast<std::uint8_t>(index * 7);
  }
  std::string sealed() const {
    return textOf(DirectTransportCrypto::seal(plaintext, session(), phone(), mac(),
                                              macKey.publicKey().rawRepresentation(), listContext()));
  }
  std::unique_ptr<DirectTransportEnvelopeOpening> opening(std::size_t sizeHint = 0) const {
    return std::make_unique<DirectTransportEnvelopeOpening>(
        macKey, DirectTransportEnvelopeOpening::Expected{session(), phone(), mac(), listContext()}, sizeHint);
  }
  // The error's text is part of the outcome, so comparing two outcomes also compares why each was
  // refused.
  Outcome wholeOpen(const std::string& envelope) const {
    try {
      return DirectTransportCrypto::open(bytesOf(envelope), macKey, session(), phone(), mac(), listContext());
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
  }
  // The envelope handed over in pieces cut at `cuts` (offsets into it), then finished.
  Outcome openedAsItComes(const std::string& envelope, const std::vector<std::size_t>& cuts,
                          bool* asItCame = nullptr) const {
    const auto opening = this->opening(envelope.size());
    const Bytes bytes = bytesOf(envelope);
    // Each call gets the envelope from its start up to the cut, not just the bytes since the last
    // cut. The min keeps cuts inside a short envelope: for the 24 characters that are not JSON,
    // 70,000 becomes 24. A throw here is not caught, so it fails the test instead of counting as
    // an outcome.
    for (const std::size_t cut : cuts) opening->received(ByteView(bytes.data(), std::min(cut, bytes.size())));
    Outcome outcome;
    try {
      outcome = opening->finish(bytes);
    } catch (const std::exception& error) {
      outcome = std::string(error.what());
    }
    // Read after finish, and after a refusal too, so it tells how the message was handled in the
    // end.
    if (asItCame != nullptr) *asItCame = opening->opensAsItComes();
    return outcome;
  }
};

// Changes the first match only; without a match the test fails and the text comes back unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(DirectTransportEnvelopeOpening, OpensThePhonesFormAsItComesAndEveryOtherAsAWholeOpenWould) {
  const Envelopes envelopes;
  const std::string phoneForm = envelopes.sealed();
  // The member's name, its quotes, the colon and the opening quote make 21 characters, so boxAt is
  // the first base64 symbol.
  const auto boxAt = phoneForm.find("\"combinedSealedBox\":\"") + 21;
  // The box moved before another member: the same message in a form opened whole.
  const std::string boxFirst = [&] {
    const auto boxMember = phoneForm.substr(boxAt - 21, phoneForm.size() - 1 - (boxAt - 21));
    // The other members run from index 1 to just before the comma at boxAt - 22.
    return "{" + boxMember + "," + phoneForm.substr(1, boxAt - 22 - 1) + "}";
  }();
  std::string flipped = phoneForm;
  flipped[boxAt + 1000] = flipped[boxAt + 1000] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string envelope;
    bool asItComes;  // opened as it came, not whole
  };
  // The box is 12 bytes of nonce, the ciphertext and a 16-byte tag: 200,028 bytes, or 266,704
  // symbols without padding. Dropping six characters for the short case takes the quote, the brace
  // and four symbols, so whole base64 groups remain.
  const Case cases[] = {
      {"the phone's form", phoneForm, true},
      {"the box first", boxFirst, false},
      {"white space before the box", replaced(phoneForm, "\"combinedSealedBox\":\"", "\"combinedSealedBox\": \""), false},
      {"an escaped slash in the box", phoneForm.substr(0, boxAt + 40) + "\\/" + phoneForm.substr(boxAt + 41), false},
      {"a member after the box", replaced(phoneForm, "\"}", "\",\"envelopeVersion\":2}"), false},
      {"a flipped symbol in the box", flipped, false},
      {"another session", replaced(phoneForm, "session-1", "session-9"), false},
      {"the box's text cut short", phoneForm.substr(0, phoneForm.size() - 6) + "\"}", false},
      {"padding inside the box", replaced(phoneForm, "\"combinedSealedBox\":\"", "\"combinedSealedBox\":\"AA=="), false},
      {"a second box member", replaced(phoneForm, "\"salt\"", "\"combinedSealedBox\":\"AA==\",\"salt\""), false},
      {"not JSON", "plain bytes, no envelope", false},
  };
  for (const auto& c : cases) {
    const Outcome expected = envelopes.wholeOpen(c.envelope);
    for (const std::vector<std::size_t>& cuts :
         {std::vector<std::size_t>{}, {boxAt - 5, boxAt + 1, boxAt + 3, 70'000, 140'001}, {1, 2, 3, 4, 5, 9999}}) {
      bool asItCame = false;
      const Outcome opened = envelopes.openedAsItComes(c.envelope, cuts, &asItCame);
      EXPECT_EQ(opened, expected) << c.name << ", " << cuts.size() << " cuts";
      EXPECT_EQ(asItCame, c.asItComes) << c.name << ", " << cuts.size() << " cuts";
    }
  }
  // Agreement alone would also hold if both roads failed alike; this shows that the phone's form
  // does open.
  EXPECT_EQ(envelopes.wholeOpen(phoneForm), Outcome(envelopes.plaintext));
}

TEST(DirectTransportEnvelopeOpening, ChangedEnvelopesOpenAsTheWholeOpenWouldInAnyPieces) {
  // A bounded mutation run: single bytes changed, cut out or put in anywhere (the header most
  // often, where the opening as it comes decides most), handed over in random pieces.
  const Envelopes envelopes;
  const std::string original = envelopes.sealed();
  const auto boxAt = original.find("\"combinedSealedBox\":\"") + 21;
  // The fixed seed repeats the same draws in each run, though the key and the sealed text are new.
  std::mt19937 random(20261215);
  const std::string alphabet = "\"\\{}[]:,=/+ Aa0\x01\xff";
  for (int run = 0; run < 300; ++run) {
    std::string changed = original;
    const std::size_t at = run % 3 == 0 ? random() % changed.size() : random() % (boxAt + 8);
    switch (random() % 3) {
      // The drawn symbol may equal the old one; the comparison holds for an unchanged envelope as
      // well.
      case 0: changed[at] = alphabet[random() % alphabet.size()]; break;
      case 1: changed.erase(at, 1); break;
      default: changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(at), alphabet[random() % alphabet.size()]);
    }
    std::vector<std::size_t> cuts;
    // The first cut is 0, an empty prefix; later ones grow by 1 to 90,000 and stay below the
    // envelope's size.
    for (std::size_t cut = 0; cut < changed.size(); cut += 1 + random() % 90'000) cuts.push_back(cut);
    EXPECT_EQ(envelopes.openedAsItComes(changed, cuts), envelopes.wholeOpen(changed)) << "run " << run << " at " << at;
  }
}

}  // namespace direct_transport_envelope_opening_test
}  // namespace kestrova
