/*
 * Checks the failure texts of the snapshot download and the diagnostics record that two of its
 * errors are built from. Such an error puts the record's status, headers and byte counts into its
 * message and hands the record back through responseDiagnostics(). Static helpers produce text for
 * the record: escapedBodyPrefix turns raw body bytes into a short redacted excerpt, and
 * decodeErrorDescription turns a caught exception into one line. The last test feeds the second
 * helper real decoding failures, then sends the record itself through JSON and back.
 */
#include "phone/lan/DirectLanResponseDiagnostics.h"

#include <gtest/gtest.h>

#include "phone/lan/DirectLanSnapshotDownloaderError.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace direct_lan_response_diagnostics_test {

using Error = DirectLanSnapshotDownloaderError;

// The braces fill the record by position, so this list must follow its field order. Both headers
// start absent and the excerpt empty; tests set what they need by name.
DirectLanResponseDiagnostics diagnostics(std::optional<std::int64_t> decodedBytes = std::nullopt,
                                         std::optional<std::string> decodeError = std::nullopt) {
  return {"/kestrova/v1/snapshot", 200, std::nullopt, std::nullopt, 0, decodedBytes, "", std::move(decodeError)};
}

TEST(DirectLanSnapshotDownloaderError, MessagesOfEveryCase) {
  auto withHeaders = diagnostics(12, "missing key at name: gone");
  withHeaders.contentType = "application/json";
  withHeaders.contentLength = "40";
  withHeaders.receivedBytes = 30;
  // The quota message gives its numbers only as a pair: 10 and 20 yield "(10/20 bytes relayed)",
  // while either one alone drops the whole parenthesis. In a decode message absent headers are
  // spelled out, an absent decoded count is dropped, and an absent reason becomes "unknown decode
  // error".
  const std::pair<Error, std::string> cases[] = {
      {Error::invalidBaseURL("mac local"), "Invalid computer endpoint URL: mac local"},
      {Error::invalidHTTPStatus(503, "/kestrova/v1/snapshot"), "Computer endpoint returned HTTP 503 for /kestrova/v1/snapshot"},
      {Error::relayQuotaExceeded("/p", 10, 20), "Kestrova Relay quota exceeded for /p (10/20 bytes relayed)"},
      {Error::relayQuotaExceeded("/p", 10, std::nullopt), "Kestrova Relay quota exceeded for /p"},
      {Error::relayQuotaExceeded("/p", std::nullopt, 20), "Kestrova Relay quota exceeded for /p"},
      {Error::missingCachedContentPath(ItemID("item-7")), "Snapshot file item is missing cached content path: item-7"},
      {Error::missingEncryptedTransportEnvelope("/p"), "Computer endpoint did not return an encrypted transport envelope for /p"},
      {Error::invalidContentRange("bytes x"), "Computer endpoint returned an invalid Content-Range header: bytes x"},
      {Error::truncatedResponse(40, 30, withHeaders),
       "Computer endpoint response for /kestrova/v1/snapshot was truncated: Content-Length 40 bytes, received 30 (HTTP 200)"},
      {Error::responseDecodeFailed(withHeaders),
       "Snapshot decode failed for /kestrova/v1/snapshot (HTTP 200, application/json, Content-Length 40, received 30 "
       "bytes, decoded 12 bytes): missing key at name: gone"},
      {Error::responseDecodeFailed(diagnostics()),
       "Snapshot decode failed for /kestrova/v1/snapshot (HTTP 200, no Content-Type, no Content-Length, received 0 "
       "bytes): unknown decode error"},
      {Error::invalidResponse(), "Computer endpoint returned an invalid response"},
      {Error::invalidEncryptedTransportPrivateKey(), "Computer endpoint encrypted transport private key is invalid"},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(error.what(), message);

  EXPECT_EQ(Error::truncatedResponse(40, 30, withHeaders).responseDiagnostics(), withHeaders);
  EXPECT_EQ(Error::responseDecodeFailed(withHeaders).responseDiagnostics(), withHeaders);
  EXPECT_EQ(Error::invalidHTTPStatus(503, "/p").responseDiagnostics(), std::nullopt);
  // The same message from different answers is still a different failure.
  auto otherBody = withHeaders;
  // The excerpt appears in neither message, so this change shows in equality alone.
  otherBody.bodyPrefix = "x";
  EXPECT_NE(Error::truncatedResponse(40, 30, withHeaders), Error::truncatedResponse(40, 30, otherBody));
}

TEST(DirectLanResponseDiagnostics, ExcerptIsShortEscapedAndRedacted) {
  const auto excerpt = [](const Bytes& body) { return DirectLanResponseDiagnostics::escapedBodyPrefix(body); };
  // A space at every tenth place keeps letter runs at nine, too short to be taken for a token, so
  // the result shows nothing but the cut to 64 bytes.
  std::string hundred;
  for (int index = 0; index < 100; ++index) hundred += (index % 10 == 9) ? ' ' : 'a';
  EXPECT_EQ(excerpt(bytesOf(hundred)), hundred.substr(0, 64));
  EXPECT_EQ(excerpt(Bytes{0x00, 0x7F, 0xFF, '\\', '\t', '\n', '\r', 'A'}), "\\x00\\x7f\\xff\\\\\\t\\n\\rA");
  // After the scheme word length does not matter: the seven characters abc.def are removed. The
  // match ignores case, writes the word back as Bearer and stops at the quote.
  EXPECT_EQ(excerpt(bytesOf(R"({"auth":"BEARER abc.def","x":1})")), R"({"auth":"Bearer <redacted>","x":1})");
  // Without a scheme word length decides: a run of 23 stays and a run of 24 is replaced.
  EXPECT_EQ(excerpt(bytesOf("t:" + std::string(23, 'k') + ";")), "t:" + std::string(23, 'k') + ";");
  EXPECT_EQ(excerpt(bytesOf("t:" + std::string(24, 'k') + ";")), "t:<redacted>;");
  // Escaping joins \x01's "x01" to the 22 letters after it: the second pass catches the 25-run.
  EXPECT_EQ(excerpt(bytesOf("\x01" + std::string(22, 'q'))), "\\<redacted>");

  EXPECT_EQ(DirectLanResponseDiagnostics::redactingTokenPatterns("Authorization: bearer\t tok,en; bearer"),
            "Authorization: Bearer <redacted>,en; bearer");
}

TEST(DirectLanResponseDiagnostics, DescribesDecodingFailuresByKindAndPath) {
  const JsonFormat format;
  // Returns "decoded" when nothing was thrown, so an input that unexpectedly decodes fails its
  // comparison.
  const auto failureOf = [&](const char* json) {
    try {
      Json::decode<DirectLanResponseDiagnostics>(json, format);
    } catch (const std::exception& error) {
      return DirectLanResponseDiagnostics::decodeErrorDescription(error);
    }
    return std::string("decoded");
  };
  EXPECT_EQ(failureOf(R"({"statusCode":1,"receivedBytes":0,"bodyPrefix":""})"),
            "missing key at path: No value associated with key \"path\".");
  EXPECT_TRUE(failureOf("[]").starts_with("type mismatch at <root>: ")) << failureOf("[]");
  // A key that is present but null is told apart from an absent one, which reads "missing key".
  EXPECT_TRUE(failureOf(R"({"path":null,"statusCode":1,"receivedBytes":0,"bodyPrefix":""})").starts_with("missing value at path: "));
  EXPECT_TRUE(failureOf("{").starts_with("data corrupted at <root>: ")) << failureOf("{");
  // An array index becomes a path step of its own, so items[2].kind gains a dot before the
  // bracket.
  EXPECT_EQ(DirectLanResponseDiagnostics::decodeErrorDescription(JsonError(JsonError::Kind::typeMismatch, "items[2].kind", "d")),
            "type mismatch at items.[2].kind: d");
  EXPECT_EQ(DirectLanResponseDiagnostics::decodeErrorDescription(std::runtime_error("plain")), "plain");

  // contentLength stays unset, so the round trip covers both filled and absent optional fields.
  auto full = diagnostics(12, "why");
  full.contentType = "text/plain";
  EXPECT_EQ(Json::decode<DirectLanResponseDiagnostics>(Json::encode(full, format), format), full);
  EXPECT_EQ(Json::encode(diagnostics(), format),
            R"({"bodyPrefix":"","path":"/kestrova/v1/snapshot","receivedBytes":0,"statusCode":200})");
}

}  // namespace direct_lan_response_diagnostics_test
}  // namespace kestrova
