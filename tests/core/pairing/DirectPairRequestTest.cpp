/*
 * Builds a pairing request from fixed keys and a fixed invitation, then changes single fields and
 * watches which check notices. Proof, device signature and digest follow one newline-joined
 * canonical text, while field validation and JSON decoding judge the fields by themselves. The
 * answer half signs a response over the digest of a request, so a request has to exist before an
 * answer can be signed or verified. Tables hold lambdas that edit a freshly built value, which
 * keeps one row's change out of the next. The last test ties error codes to HTTP statuses and to
 * their JSON body.
 */
#include <gtest/gtest.h>

#include <functional>

#include "PairingTestSupport.h"
#include "core/pairing/DirectPairErrorResponse.h"
#include "core/pairing/DirectPairRequest.h"
#include "core/pairing/DirectPairResponse.h"
#include "core/pairing/DirectPairingCode.h"
#include "core/pairing/DirectPairingProtocolError.h"
#include "core/transport/DirectMacIdentity.h"
#include "core/transport/DirectPairedRequestAuthError.h"
#include "core/transport/DirectPairingLabels.h"
#include "core/transport/DirectTransportClientKeys.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Base64.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace direct_pair_request_test {

using namespace pairing_test;
using Error = DirectPairingProtocolError;

// With fixed inputs, two calls give the same keys and the same digest. The coverage test leans on
// this when it compares a changed request with a fresh one.
DirectPairRequest phoneRequest(PlatformKind platform = PlatformKind::iPhone) {
  return DirectPairRequest::make(fixedInvitation(), DeviceID("phone-42"), "Ada's iPhone", platform, phonePrivateKey());
}

TEST(PairRequest, MadeRequestCarriesAValidProofAndSignature) {
  const DirectPairRequest request = phoneRequest();
  EXPECT_NO_THROW(request.validateFields());
  EXPECT_EQ(request.pairingCodeData(), fixedCode());
  EXPECT_TRUE(request.hasValidProof(fixedCode()));
  EXPECT_TRUE(request.hasValidDeviceSignature());

  EXPECT_EQ(request.type, "kestrova-pair-request-v2");
  EXPECT_EQ(request.macDeviceID, "mac-7F3A");
  // Padded base64 turns 3 bytes into 4 characters: a 64-byte raw key takes 22 groups, so 88
  // characters, and a 32-byte proof takes 11 groups, so 44.
  EXPECT_EQ(request.signingPublicKey.size(), 88u);
  EXPECT_EQ(request.proof.size(), 44u);
  EXPECT_EQ(request.signingPublicKeyData(), P256PrivateKey::fromRawRepresentation(phonePrivateKey()).publicKey().rawRepresentation());
  EXPECT_EQ(request.agreementPublicKeyData(), DirectTransportClientKeys::agreementPublicKeyRawRepresentation(phonePrivateKey()));
  // The signed text is the label and six fields joined by single newlines, with none at the end.
  // type and pairingCode are not in it, which is why changing them leaves proof and signature
  // intact. Both sides must build identical bytes, so the order matters.
  EXPECT_EQ(request.canonicalRequest(), std::string(DirectPairingLabels::request) + "\nmac-7F3A\nphone-42\nAda's iPhone\niPhone\n" +
                                            request.signingPublicKey + "\n" + request.agreementPublicKey);

  Bytes otherCode = fixedCode();
  otherCode[15] ^= 0x01;
  EXPECT_FALSE(request.hasValidProof(otherCode));
}

TEST(PairRequest, MakeCutsTheNameAndRefusesABadPrivateKey) {
  // 127 one-byte letters and one two-byte letter make 129 bytes, a length validateFields refuses.
  // The cut drops the whole last letter, leaving 127 bytes and not 128 with half a letter at the
  // end.
  const auto request = DirectPairRequest::make(fixedInvitation(), DeviceID("phone"), std::string(127, 'n') + "\u00e9",
                                               PlatformKind::iPad, phonePrivateKey());
  EXPECT_EQ(request.displayName, std::string(127, 'n'));
  // A P-256 private key is a 32-byte number from 1 to the group order minus 1. So 31 bytes fail on
  // length, zeros on the lower bound and 0xFF bytes on the upper one, with the same error for the
  // three.
  for (const Bytes& key : {Bytes(31, 1), Bytes(32, 0), Bytes(32, 0xFF)}) {
    try {
      DirectPairRequest::make(fixedInvitation(), DeviceID("phone"), "", PlatformKind::iPad, key);
      ADD_FAILURE() << "a private key of " << key.size() << " bytes was taken";
    } catch (const DirectPairedRequestAuthError& error) {
      EXPECT_EQ(error, DirectPairedRequestAuthError::invalidPrivateKey());
      EXPECT_STREQ(error.what(), "Paired request auth private key is invalid");
    }
  }
}

TEST(PairRequest, EveryCanonicalFieldIsCoveredByProofAndSignature) {
  // covered tells whether the field is in the canonical text, and it drives the three checks both
  // ways: a covered change must break proof and signature and move the digest, an uncovered one
  // must leave them as they were.
  struct Case { const char* field; std::function<void(DirectPairRequest&)> change; bool covered; };
  const std::string otherKey = Base64::encode(P256PrivateKey::generate().publicKey().rawRepresentation());
  // The displayName row puts the separator itself into the name, which adds a line ahead of the
  // platform line and so changes the signed bytes.
  const Case cases[] = {
      {"macDeviceID", [](auto& r) { r.macDeviceID = "mac-7F3B"; }, true},
      {"deviceID", [](auto& r) { r.deviceID += " "; }, true},
      {"displayName", [](auto& r) { r.displayName = "Ada's iPhone\nmac"; }, true},
      {"platform", [](auto& r) { r.platform = PlatformKind::iPad; }, true},
      {"signingPublicKey", [&](auto& r) { r.signingPublicKey = otherKey; }, true},
      {"agreementPublicKey", [&](auto& r) { r.agreementPublicKey = otherKey; }, true},
      {"type", [](auto& r) { r.type = "kestrova-pair-request-v3"; }, false},
      {"pairingCode", [](auto& r) { r.pairingCode = "AAAAAAAAAAAAAAAAAAAAAA"; }, false},
  };
  for (const auto& c : cases) {
    DirectPairRequest request = phoneRequest();
    c.change(request);
    EXPECT_EQ(request.hasValidProof(fixedCode()), !c.covered) << c.field;
    EXPECT_EQ(request.hasValidDeviceSignature(), !c.covered) << c.field;
    EXPECT_EQ(request.requestDigestHex() != phoneRequest().requestDigestHex(), c.covered) << c.field;
  }
  const std::string digest = phoneRequest().requestDigestHex();
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(PairRequest, UnreadableProofOrSignatureIsFalseNotAnError) {
  struct Case { const char* label; std::function<void(DirectPairRequest&)> change; };
  // A 32-byte proof ends in one "=", so pop_back leaves 43 characters without padding, while 31
  // bytes are well-formed base64 but one byte short. Likewise "####" is no base64 at all, and 64
  // bytes of 7 decode but lack the 0x30 that opens a DER signature.
  const Case cases[] = {
      {"proof not base64", [](auto& r) { r.proof = "not base64!"; }},
      {"proof unpadded", [](auto& r) { r.proof.pop_back(); }},
      {"proof short", [](auto& r) { r.proof = Base64::encode(Bytes(31, 0)); }},
      {"signature not base64", [](auto& r) { r.signature = "####"; }},
      {"signature not DER", [](auto& r) { r.signature = Base64::encode(Bytes(64, 7)); }},
      {"signing key not a point", [](auto& r) { r.signingPublicKey = Base64::encode(Bytes(64, 7)); }},
  };
  for (const auto& c : cases) {
    DirectPairRequest request = phoneRequest();
    c.change(request);
    // One false is enough, and the signature is looked at only if the proof held. Nothing here
    // catches, so an exception from either call fails the test.
    EXPECT_FALSE(request.hasValidProof(fixedCode()) && request.hasValidDeviceSignature()) << c.label;
  }
}

TEST(PairRequest, PairingCodeDataIsExactlySixteenStrictBytes) {
  const std::string code = Base64::encodeURL(fixedCode());
  ASSERT_EQ(code.size(), 22u);
  // Sixteen bytes are 128 bits, which take 22 characters at 6 bits each; 15 bytes give 20 and 17
  // give 23. The code with "==" still names the right 16 bytes, so its padding alone gets it
  // refused.
  const std::string cases[] = {
      code.substr(0, 21),                   // 21 characters
      code + "A",                           // 23 characters
      Base64::encodeURL(Bytes(15, 0xA0)),   // 15 bytes
      Base64::encodeURL(Bytes(17, 0xA0)),   // 17 bytes
      code + "==",                          // padded
      Base64::encode(fixedCode()),          // standard alphabet with padding
      "",
  };
  for (const auto& text : cases) {
    DirectPairRequest request = phoneRequest();
    request.pairingCode = text;
    EXPECT_EQ(request.pairingCodeData(), std::nullopt) << text;
  }
  DirectPairRequest spaced = phoneRequest();
  spaced.pairingCode = " " + code + "\n";
  EXPECT_EQ(spaced.pairingCodeData(), fixedCode());
}

TEST(PairRequest, FieldRulesRefuseInOrder) {
  const std::string phoneKey = phoneRequest().signingPublicKey;
  struct Case { const char* label; std::function<void(DirectPairRequest&)> change; std::optional<Error> expected; };
  // An empty expected means the row must pass. The type row also blanks deviceID and still reports
  // the type, so type is judged first, and its letter case counts. Keys must be 64 raw bytes: 65
  // bytes of 0x04 have the size and lead byte of X9.63 and are refused. A mac may use one key for
  // both purposes, an iPhone or iPad may not, and the error then names agreementPublicKey.
  const Case cases[] = {
      {"as made", [](auto&) {}, std::nullopt},
      {"type", [](auto& r) { r.type = "Kestrova-pair-request-v2"; r.deviceID = ""; },
       Error::unsupportedType("Kestrova-pair-request-v2")},
      {"blank deviceID", [](auto& r) { r.deviceID = " \t"; }, Error::invalidField("deviceID")},
      {"deviceID of 129 bytes", [](auto& r) { r.deviceID = std::string(129, 'd'); }, Error::invalidField("deviceID")},
      {"deviceID of 128 bytes", [](auto& r) { r.deviceID = std::string(128, 'd'); }, std::nullopt},
      {"displayName of 129 bytes", [](auto& r) { r.displayName = std::string(129, 'n'); }, Error::invalidField("displayName")},
      {"empty displayName", [](auto& r) { r.displayName = ""; }, std::nullopt},
      {"platform unknown", [](auto& r) { r.platform = PlatformKind::unknown; }, Error::invalidField("platform")},
      {"signing key X9.63", [](auto& r) { r.signingPublicKey = Base64::encode(Bytes(65, 4)); }, Error::invalidField("signingPublicKey")},
      {"signing key with a space", [](auto& r) { r.signingPublicKey += " "; }, Error::invalidField("signingPublicKey")},
      {"agreement key not base64", [](auto& r) { r.agreementPublicKey = "*"; }, Error::invalidField("agreementPublicKey")},
      {"iPhone with one key for both", [&](auto& r) { r.agreementPublicKey = phoneKey; }, Error::invalidField("agreementPublicKey")},
      {"iPad with one key for both", [&](auto& r) { r.platform = PlatformKind::iPad; r.agreementPublicKey = phoneKey; },
       Error::invalidField("agreementPublicKey")},
      {"mac with one key for both", [&](auto& r) { r.platform = PlatformKind::mac; r.agreementPublicKey = phoneKey; }, std::nullopt},
  };
  for (const auto& c : cases) {
    DirectPairRequest request = phoneRequest();
    c.change(request);
    if (c.expected) {
      expectError(*c.expected, [&] { request.validateFields(); }, c.label);
    } else {
      // The 128-byte deviceID and the empty name no longer match what was signed, yet they pass:
      // validateFields does not look at proof or signature, so a receiver has to call those checks
      // as well.
      EXPECT_NO_THROW(request.validateFields()) << c.label;
    }
  }
}

TEST(PairRequest, JsonNamesEveryFieldAndRefusesAnUnknownPlatform) {
  const DirectPairRequest request = phoneRequest();
  const std::string body = Json::encode(request, DirectPairRequest::jsonFormat());
  EXPECT_EQ(Json::decode<DirectPairRequest>(body, DirectPairRequest::jsonFormat()), request);
  EXPECT_TRUE(body.starts_with(R"({"agreementPublicKey":")")) << body;

  std::string unknownPlatform = body;
  // The quotes are part of the 8 characters searched for. Without them the first match would be
  // inside the display name, which sorts ahead of platform, and the platform would stay valid.
  unknownPlatform.replace(unknownPlatform.find("\"iPhone\""), 8, "\"android\"");
  EXPECT_THROW(Json::decode<DirectPairRequest>(unknownPlatform, DirectPairRequest::jsonFormat()), JsonError);
  std::string missingProof = body;
  missingProof.replace(missingProof.find("\"proof\""), 7, "\"proofs\"");
  EXPECT_THROW(Json::decode<DirectPairRequest>(missingProof, DirectPairRequest::jsonFormat()), JsonError);
}

TEST(PairingCode, HashAndComparison) {
  const Bytes code = DirectPairingCode::generate();
  EXPECT_EQ(code.size(), 16u);
  EXPECT_NE(DirectPairingCode::generate(), code);
  EXPECT_EQ(DirectPairingCode::hash(code), DirectPairingCode::hash(code));
  // The label keeps this hash apart from a bare SHA-256 of the code.
  EXPECT_NE(DirectPairingCode::hash(fixedCode()), Sha256::hash(ByteView(fixedCode())));
  Bytes lastByte = fixedCode();
  lastByte[15] ^= 0x80;
  EXPECT_FALSE(DirectPairingCode::constantTimeEquals(fixedCode(), lastByte));
  const Bytes code16 = fixedCode();
  // The 15 bytes present agree, so the length alone makes this false. A view that merely runs out
  // of bytes must not count as equal.
  EXPECT_FALSE(DirectPairingCode::constantTimeEquals(code16, ByteView(code16).first(15)));
  EXPECT_TRUE(DirectPairingCode::constantTimeEquals(fixedCode(), fixedCode()));
}

DirectPairResponse answerFor(const DirectPairRequest& request, const P256PrivateKey& signer = macIdentityKey(),
                             const std::string& sessionID = "0F8FAD5B-D9CB-469F-A165-70867728950E") {
  // The extra 900 milliseconds let the tests see that pairedAt keeps just the whole second,
  // 1700000100.
  return DirectPairResponse::makeSigned(request, DeviceID("mac-7F3A"), "Studio Mac", DirectTransportSessionID(sessionID),
                                        dates::fromWholeSeconds(1'700'000'100) + std::chrono::milliseconds(900),
                                        signer);
}

TEST(PairResponse, SignedAnswerVerifiesAgainstItsRequest) {
  const DirectPairRequest request = phoneRequest();
  const DirectPairResponse answer = answerFor(request);
  EXPECT_EQ(answer.pairedAt, 1'700'000'100);
  EXPECT_EQ(answer.requestDigest, request.requestDigestHex());
  EXPECT_EQ(answer.macIdentityKeyID, DirectMacIdentity::keyID(macIdentityKey().publicKey().rawRepresentation()));
  // The digest on the last line binds the answer to one request: the phone's keys and name are not
  // written here, but changing them gives another digest. The status is the second line, so
  // altering it calls for a new signature.
  EXPECT_EQ(answer.canonicalResponse(), std::string(DirectPairingLabels::response) +
                                            "\npaired\nmac-7F3A\nStudio Mac\nphone-42\n0F8FAD5B-D9CB-469F-A165-70867728950E\n"
                                            "1700000100\n" + request.requestDigestHex());
  EXPECT_NO_THROW(answer.verify(request, macIdentityKey().publicKey().rawRepresentation()));
  EXPECT_NO_THROW(answer.verify(request, macIdentityKey().publicKey().x963Representation()));

  const auto format = DirectPairRequest::jsonFormat();
  EXPECT_EQ(Json::decode<DirectPairResponse>(Json::encode(answer, format), format), answer);

  // -5 plus 0.5 is -4.5 seconds. Dropping the fraction gives -4, where rounding down would give
  // -5; after 1970 the two agree.
  const auto beforeEpoch = DirectPairResponse::makeSigned(request, DeviceID("m"), "", DirectTransportSessionID("s"),
                                                          dates::fromWholeSeconds(-5) + std::chrono::milliseconds(500),
                                                          macIdentityKey());
  EXPECT_EQ(beforeEpoch.pairedAt, -4);  // toward zero
}

TEST(PairResponse, VerifyRefusesInOrder) {
  const DirectPairRequest request = phoneRequest();
  DirectPairRequest otherRequest = request;
  otherRequest.displayName = "Someone else";
  const Bytes macKey = macIdentityKey().publicKey().rawRepresentation();
  // Signs the edited copy again with the right key, so the signature fits the new text and the
  // refusal has to come from another rule.
  auto resigned = [](DirectPairResponse answer) {
    answer.signature = Base64::encode(macIdentityKey().signature(bytesOf(answer.canonicalResponse())));
    return answer;
  };
  struct Case { const char* label; DirectPairResponse answer; Bytes key; Error expected; };
  // In "changed after signing" the old signature stays beside a new name, hence
  // invalidMacSignature; an unreadable key gives that same error. A wrong status is reported as
  // unsupportedType with the type in it, not the status. The digest row differs from a good answer
  // just in the request it was made for.
  const Case cases[] = {
      {"status not paired", [&] { auto a = answerFor(request); a.status = "pending"; return resigned(a); }(), macKey,
       Error::unsupportedType("kestrova-pair-response-v2")},
      {"another type", [&] { auto a = answerFor(request); a.type = "kestrova-pair-response-v1"; return a; }(), macKey,
       Error::unsupportedType("kestrova-pair-response-v1")},
      {"another signer", answerFor(request, P256PrivateKey::generate()), macKey, Error::invalidMacSignature()},
      {"key bytes that are no key", answerFor(request), Bytes(64, 9), Error::invalidMacSignature()},
      {"changed after signing", [&] { auto a = answerFor(request); a.macDisplayName += "!"; return a; }(), macKey,
       Error::invalidMacSignature()},
      {"signature not base64", [&] { auto a = answerFor(request); a.signature = "?"; return a; }(), macKey,
       Error::invalidMacSignature()},
      {"another Mac", [&] { auto a = answerFor(request); a.macDeviceID = "mac-other"; return resigned(a); }(), macKey,
       Error::responseMismatch("macDeviceID")},
      {"another device", [&] { auto a = answerFor(request); a.deviceID = "phone-43"; return resigned(a); }(), macKey,
       Error::responseMismatch("deviceID")},
      {"another request's digest", answerFor(otherRequest), macKey, Error::responseMismatch("requestDigest")},
      {"blank sessionID", answerFor(request, macIdentityKey(), " "), macKey, Error::invalidField("sessionID")},
  };
  for (const auto& c : cases) expectError(c.expected, [&] { c.answer.verify(request, c.key); }, c.label);
}

TEST(PairErrorResponse, CodesMapToTheirStatus) {
  using R = DirectPairErrorResponse;
  struct Case { std::string_view code; int status; };
  // Three codes share 410, three share 401 and two share 500, so the status alone does not tell a
  // client what went wrong; the code string has to travel with it.
  const Case cases[] = {
      {R::requiresTLS, 403}, {R::attemptsExceeded, 429}, {R::malformedRequest, 400}, {R::codeUnavailable, 410},
      {R::codeExpired, 410}, {R::codeUsed, 410},         {R::codeInvalid, 401},      {R::macMismatch, 401},
      {R::signatureInvalid, 401}, {R::registryFailed, 500}, {R::unavailable, 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(R::httpStatus(c.code).code, c.status) << c.code;
    EXPECT_TRUE(c.code.starts_with("pairing_")) << c.code;
  }
  EXPECT_EQ(Json::encode(R{std::string(R::codeUsed), "this pairing code was already used"}, DirectPairRequest::jsonFormat()),
            R"({"error":"pairing_code_used","message":"this pairing code was already used"})");
}

}  // namespace direct_pair_request_test
}  // namespace kestrova
