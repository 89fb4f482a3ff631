/*
 * Pins the JSON form of the hello exchange by encoding a known value, editing the text and
 * decoding it again. A request that lacks a key has to surface as a V3Error with
 * protocolUnsupported, while a damaged response surfaces as the JsonError or V3WireFormatError of
 * the plain decoder. withoutMember and replaced each make a single edit to freshly encoded text,
 * so a refusal can be traced to that edit.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/v3/V3HelloRequest.h"
#include "core/v3/V3HelloResponse.h"
#include "core/v3/V3Protocol.h"

namespace kestrova {
namespace v3_hello_test {

// Removes one top-level member "key":value from a compact object written by the V3 encoder.
std::string withoutMember(const std::string& text, const std::string& key) {
  // Parsing and rewriting with the protocol's own encoder keeps the remaining members in wire
  // form. Only the top level is filtered, so "state" inside "index" could not be removed this way,
  // and a key that does not occur leaves the object whole.
  const JsonValue parsed = JsonParser::parse(text);
  JsonValue::Object members;
  for (const auto& member : parsed.asObject()) {
    if (member.key != key) members.push_back(member);
  }
  return JsonWriter::write(JsonValue::object(std::move(members)), V3Protocol::makeEncoder());
}

V3HelloResponse sampleHello() {
  return V3HelloResponse{
      .protocolVersion = 1,
      .epoch = "0f3a9c",
      .anchor = V3Anchor("0f3a9c", 41),
      .roots = {V3Root{RootID("r1"), ItemID("i-root"), "Documents",
                       V3NameRules::apfsDefault(V3NameRules::defaultExcludedDirectoryNames()),
                       V3DeleteDisposition::permanent}},
      .rootsVersion = 1,
      .index = V3IndexStatus{V3IndexState::ready, 0, 0},
      .limits = V3Limits{},
  };
}

TEST(V3HelloRequest, NeedsBothKeysAndIgnoresOthers) {
  const V3HelloRequest request{.clientProtocol = 1, .clientBuild = "ios-412"};
  const std::string text = textOf(V3Protocol::encode(request));
  // Keys come out in alphabetical order, not in the order of the struct, where clientProtocol is
  // first.
  EXPECT_EQ(text, R"({"clientBuild":"ios-412","clientProtocol":1})");
  EXPECT_EQ(V3Protocol::decodeRequest<V3HelloRequest>(bytesOf(R"({"clientBuild":"ios-412","clientProtocol":1,"x":2})")),
            request);
  // Protocol 0 is readable; refusing it is the route's decision.
  EXPECT_EQ(V3Protocol::decodeRequest<V3HelloRequest>(bytesOf(R"({"clientBuild":"b","clientProtocol":0})")).clientProtocol,
            0);
  for (const char* key : {"clientBuild", "clientProtocol"}) {
    try {
      V3Protocol::decodeRequest<V3HelloRequest>(bytesOf(withoutMember(text, key)));
      // Reached only when decoding succeeds; without it an accepted request would pass unnoticed.
      ADD_FAILURE() << "accepted a hello without " << key;
    } catch (const V3Error& error) {
      EXPECT_EQ(error, V3Error(V3ErrorCode::protocolUnsupported)) << key;
    }
  }
}

TEST(V3HelloResponse, RoundTripsAndRefusesEveryMissingKey) {
  const V3HelloResponse hello = sampleHello();
  const std::string text = textOf(V3Protocol::encode(hello));
  EXPECT_EQ(V3Protocol::decode<V3HelloResponse>(bytesOf(text)), hello);
  EXPECT_NE(text.find(R"("index":{"itemCount":0,"listedFolderCount":0,"state":"ready"})"), std::string::npos);
  EXPECT_NE(text.find(R"("anchor":"0f3a9c:41")"), std::string::npos);
  EXPECT_NE(text.find(R"("deleteDisposition":"permanent")"), std::string::npos);

  for (const char* key : {"protocolVersion", "epoch", "anchor", "roots", "rootsVersion", "index", "limits"}) {
    EXPECT_THROW(V3Protocol::decode<V3HelloResponse>(bytesOf(withoutMember(text, key))), JsonError) << key;
  }
}

TEST(V3HelloResponse, ChecksEachNestedRecordOnRead) {
  const std::string text = textOf(V3Protocol::encode(sampleHello()));
  // The pattern must occur in the text: otherwise find gives npos and replace throws
  // std::out_of_range, which EXPECT_THROW reports as the wrong type. Only the first match changes,
  // and the quotes in the patterns make it a whole value.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string out = text;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  EXPECT_THROW(V3Protocol::decode<V3HelloResponse>(bytesOf(replaced(R"("permanent")", R"("Permanent")"))), JsonError);
  EXPECT_THROW(V3Protocol::decode<V3HelloResponse>(bytesOf(replaced(R"("ready")", R"("paused")"))), JsonError);
  EXPECT_THROW(V3Protocol::decode<V3HelloResponse>(bytesOf(replaced(R"("rootID":"r1")", R"("rootID":"")"))), JsonError);
  // The value is still a JSON string, but it has no colon between epoch and sequence, which is
  // reported as V3WireFormatError.
  EXPECT_THROW(V3Protocol::decode<V3HelloResponse>(bytesOf(replaced(R"("0f3a9c:41")", R"("0f3a9c-41")"))),
               V3WireFormatError);
  // The pattern takes the comma along, so the text stays valid JSON and the refusal comes from the
  // missing key.
  EXPECT_THROW(V3Protocol::decode<V3HelloResponse>(bytesOf(replaced(R"("listedFolderCount":0,)", ""))), JsonError);

  // An anchor of another epoch reads fine: the invariant is the reader's to check.
  const auto otherEpoch = V3Protocol::decode<V3HelloResponse>(bytesOf(replaced(R"("0f3a9c:41")", R"("beef:41")")));
  EXPECT_NE(otherEpoch.anchor.epoch, otherEpoch.epoch);

  const auto rebuilding = V3Protocol::decode<V3HelloResponse>(bytesOf(replaced(R"("ready")", R"("rebuilding")")));
  EXPECT_EQ(rebuilding.index.state, V3IndexState::rebuilding);
}

}  // namespace v3_hello_test
}  // namespace kestrova
