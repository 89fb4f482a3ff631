/*
 * Checks the JSON shapes of the v3 protocol: how a failed request decode becomes a V3Error, how a
 * response carries either a result or an error, and how V3Error and its codes look on the wire.
 * ProbeRequest and ProbeResult stand for real payloads, and V3Protocol reaches them through the
 * decodeJson and encodeJson overloads defined beside them. Request decoding turns failures into
 * V3Error, whereas decoding a response or a bare error lets V3WireFormatError or JsonError
 * through.
 */
#include <gtest/gtest.h>

#include "core/records/ItemKind.h"
#include "core/v3/V3Empty.h"
#include "core/v3/V3ErrorDetail.h"
#include "core/v3/V3Protocol.h"
#include "core/v3/V3Response.h"

namespace kestrova {
namespace v3_envelope_test {

// A request shaped like the real ones: a required identifier, an enumeration, an optional count and
// a text field whose own rule raises the wire-format failures request decoding maps.
struct ProbeRequest {
  ItemID folderID;
  ItemKind kind;
  std::optional<int> limit;
  std::optional<std::string> position;
};

// The JsonTag parameter selects this overload, since overloads cannot differ by return type alone,
// and lets argument-dependent lookup find it in this namespace. Braced initializers run left to
// right, so a bad folderID is raised before kind is read, and the position rules run last.
ProbeRequest decodeJson(const JsonReader& reader, JsonTag<ProbeRequest>) {
  ProbeRequest request{reader.decode<ItemID>("folderID"), reader.decode<ItemKind>("kind"),
                       reader.decodeIfPresent<int>("limit"), reader.decodeIfPresent<std::string>("position")};
  if (request.position == "bad-anchor") throw V3WireFormatError(V3WireFormatError::Case::malformedAnchor);
  if (request.position == "bad-cursor") throw V3WireFormatError(V3WireFormatError::Case::malformedCursor);
  if (request.position == "bad-version") throw V3WireFormatError(V3WireFormatError::Case::malformedFolderVersion);
  // Already a V3Error, so request decoding has to pass it on with item, detail and retry time
  // intact.
  if (request.position == "busy") throw V3Error(V3ErrorCode::limitExceeded, ItemID("x"), "d", 1.5);
  return request;
}

struct ProbeResult {
  std::string path;
  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};
JsonValue encodeJson(const ProbeResult& result, const JsonFormat& format) {
  return JsonObjectBuilder(format).add("path", result.path).build();
}
ProbeResult decodeJson(const JsonReader& reader, JsonTag<ProbeResult>) { return {reader.decode<std::string>("path")}; }

TEST(V3Protocol, RequestDecodingTurnsEveryFailureIntoACodeOnlyError) {
  struct Case {
    const char* body;
    std::optional<V3Error> expected;  // nullopt: decodes
  };
  const V3Error unsupported(V3ErrorCode::protocolUnsupported);
  // Most failures collapse into protocolUnsupported, including a malformed folder version; an
  // anchor or a cursor has its own code. The kind "File" fails because enumeration texts are
  // case-sensitive. The final row shows what is tolerated: a null optional and an unknown member.
  const Case cases[] = {
      {"", unsupported},
      {"not json", unsupported},
      {"[]", unsupported},
      {R"({"kind":"file"})", unsupported},
      {R"({"folderID":null,"kind":"file"})", unsupported},
      {R"({"folderID":"","kind":"file"})", unsupported},
      {R"({"folderID":7,"kind":"file"})", unsupported},
      {R"({"folderID":"f","kind":"File"})", unsupported},
      {R"({"folderID":"f","kind":"file","limit":"5"})", unsupported},
      {R"({"folderID":"f","kind":"file","position":"bad-anchor"})", V3Error(V3ErrorCode::anchorMalformed)},
      {R"({"folderID":"f","kind":"file","position":"bad-cursor"})", V3Error(V3ErrorCode::cursorInvalid)},
      {R"({"folderID":"f","kind":"file","position":"bad-version"})", unsupported},
      {R"({"folderID":"f","kind":"file","position":"busy"})", V3Error(V3ErrorCode::limitExceeded, ItemID("x"), "d", 1.5)},
      {R"({"folderID":"f","kind":"file","limit":null,"unknown":{"deep":[1]}})", std::nullopt},
  };
  for (const auto& c : cases) {
    try {
      const auto request = V3Protocol::decodeRequest<ProbeRequest>(bytesOf(c.body));
      EXPECT_FALSE(c.expected) << "accepted " << c.body;
      EXPECT_EQ(request.limit, std::nullopt);
    } catch (const V3Error& error) {
      // ASSERT, because the next line dereferences expected, which is empty for the row that
      // should decode.
      ASSERT_TRUE(c.expected) << "refused " << c.body;
      EXPECT_EQ(error, *c.expected) << c.body;
    }
  }
}

TEST(V3Protocol, EnvelopeCarriesExactlyOneMember) {
  using Response = V3Response<ProbeResult>;
  // Members without a value are left out and not written as null: no error beside the result, no
  // itemID or detail inside the error.
  EXPECT_EQ(textOf(V3Protocol::encode(Response(ProbeResult{"a/b"}))), R"({"result":{"path":"a/b"}})");
  EXPECT_EQ(textOf(V3Protocol::encode(Response(V3Error(V3ErrorCode::notFound)))), R"({"error":{"code":"notFound"}})");

  // Neither member, a null result, and both members at once. A null result counts as missing, so
  // the second body fails for the same reason as the first.
  for (const char* body : {"{}", R"({"result":null})", R"({"result":{"path":"x"},"error":{"code":"diskLow"}})"}) {
    try {
      V3Protocol::decode<Response>(bytesOf(body));
      ADD_FAILURE() << "accepted " << body;
    } catch (const V3WireFormatError& error) {
      EXPECT_EQ(error.errorCase(), V3WireFormatError::Case::responseShape) << body;
    }
  }
  const auto failure = V3Protocol::decode<Response>(bytesOf(R"({"error":{"code":"diskLow","detail":null}})"));
  try {
    // get() either returns the result or throws the carried error. The null detail was read as
    // absent, so the error equals one built from its code alone.
    failure.get();
    FAIL() << "no error raised";
  } catch (const V3Error& error) {
    EXPECT_EQ(error, V3Error(V3ErrorCode::diskLow));
  }
  EXPECT_EQ(V3Protocol::decode<Response>(bytesOf(R"({"result":{"path":"x"}})")).get(), ProbeResult{"x"});
  // A default-constructed response holds neither member, and get() reports that as a wire-format
  // failure, not as a V3Error.
  EXPECT_THROW(Response().get(), V3WireFormatError);
}

TEST(V3Protocol, EmptyBodyWritesBracesAndReadsAnything) {
  EXPECT_EQ(textOf(V3Protocol::encode(V3Empty{})), "{}");
  for (const char* body : {"{}", "[]", "5", R"("text")"}) {
    EXPECT_NO_THROW(V3Protocol::decode<V3Empty>(bytesOf(body))) << body;
  }
}

TEST(V3Error, WireFormAndNameProblems) {
  // The name problem has no member of its own; it travels as text in detail, and nameProblem()
  // reads it back from there.
  const V3Error name = V3Error::nameInvalid(V3NameProblem::forbiddenCharacter);
  EXPECT_EQ(textOf(V3Protocol::encode(name)), R"({"code":"nameInvalid","detail":"forbiddenCharacter"})");
  EXPECT_EQ(V3Protocol::decode<V3Error>(V3Protocol::encode(name)).nameProblem(), V3NameProblem::forbiddenCharacter);
  // Three ways to get no name problem: another code despite a detail, the right code without a
  // detail, and a detail text that is not a known problem.
  EXPECT_EQ(V3Error(V3ErrorCode::conflict, std::nullopt, "tooLong").nameProblem(), std::nullopt);
  EXPECT_EQ(V3Error(V3ErrorCode::nameInvalid).nameProblem(), std::nullopt);
  EXPECT_EQ(V3Error(V3ErrorCode::nameInvalid, std::nullopt, "weird").nameProblem(), std::nullopt);

  EXPECT_EQ(textOf(V3Protocol::encode(V3Error::notFound(ItemID("item-1")))), R"({"code":"notFound","itemID":"item-1"})");
  // 0.1 has no exact binary form, so this also pins that the number is written in its short form
  // and not with its full run of digits.
  EXPECT_EQ(textOf(V3Protocol::encode(V3Error(V3ErrorCode::limitExceeded, std::nullopt, std::nullopt, 0.1))),
            R"({"code":"limitExceeded","retryAfterSeconds":0.1})");
  EXPECT_EQ(textOf(V3Protocol::encode(V3Protocol::decode<V3Error>(bytesOf(R"({"code":"diskLow"})")))),
            R"({"code":"diskLow"})");
  // An unknown code or an empty itemID is a decoding failure here, so JsonError comes out and no
  // V3Error is made up in its place.
  EXPECT_THROW(V3Protocol::decode<V3Error>(bytesOf(R"({"code":"teapot"})")), JsonError);
  EXPECT_THROW(V3Protocol::decode<V3Error>(bytesOf(R"({"code":"notFound","itemID":""})")), JsonError);
}

TEST(V3Error, CodesAndDetailsAreTheWireTexts) {
  // Listed in the order allCases() returns, as the loop pairs the two by index. A new code needs
  // its text at the matching place here.
  const std::vector<std::string_view> codes = {"notFound",        "notAFolder",  "cursorInvalid", "anchorMalformed",
                                               "limitExceeded",   "nameInvalid", "nameExists",    "conflict",
                                               "diskLow",         "rootUnavailable", "protocolUnsupported",
                                               "internalError"};
  const auto all = allCases<V3ErrorCode>();
  ASSERT_EQ(all.size(), codes.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(rawValue(all[i]), codes[i]);
    EXPECT_EQ(fromRawValue<V3ErrorCode>(codes[i]), all[i]);
  }
  EXPECT_EQ(fromRawValue<V3ErrorCode>("NotFound"), std::nullopt);
  EXPECT_EQ(V3ErrorDetail::hashMismatch, "hashMismatch");
  EXPECT_EQ(V3ErrorDetail::metadataChanged, "metadataChanged");
}

}  // namespace v3_envelope_test
}  // namespace kestrova
