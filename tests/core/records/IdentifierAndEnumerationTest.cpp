/*
 * Pins down how typed identifiers, enumerations and sync generations behave as values and as JSON.
 * Bad decoded input must end in a JsonError of a definite kind, while building an invalid value
 * directly in code must end the process, which the death tests check. The identifier tests decode
 * through a small holder struct with one required and one optional field; the others call the
 * encoder and decoder directly.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "core/records/Identifier.h"
#include "core/records/ItemKind.h"
#include "core/records/OperationType.h"
#include "core/records/PlatformKind.h"
#include "core/records/SyncGeneration.h"
#include "core/records/SyncState.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace identifier_and_enumeration_test {

struct Holder {
  ItemID required;
  std::optional<KeyEnvelopeID> optional;
};

// The required field is decoded first, so its error wins if both fields are bad. Errors are left
// to the caller.
Holder decodeHolder(std::string_view text) {
  const JsonValue root = JsonParser::parse(text);
  const JsonFormat format;
  const JsonReader reader(root, format);
  auto required = reader.decode<ItemID>("required");
  auto optional = reader.decodeIfPresent<KeyEnvelopeID>("optional");
  return Holder{std::move(required), std::move(optional)};
}

// Null, a wrong type and a missing key are three separate kinds: {"required":null} is
// valueNotFound, 42 is typeMismatch and {} is keyNotFound.
TEST(Identifier, DecodingRefusesEmptyTextsAndWrongTypesWithTheirOwnKinds) {
  struct Case {
    const char* text;
    JsonError::Kind kind;
    const char* description;  // nullptr: the reader's own text
  };
  const Case cases[] = {
      {R"({"required":""})", JsonError::Kind::dataCorrupted, "ItemID cannot be empty"},
      {R"({"required":"a","optional":""})", JsonError::Kind::dataCorrupted, "KeyEnvelopeID cannot be empty"},
      {R"({"required":null})", JsonError::Kind::valueNotFound, nullptr},
      {R"({"required":42})", JsonError::Kind::typeMismatch, nullptr},
      {R"({"required":{"rawValue":"a"}})", JsonError::Kind::typeMismatch, nullptr},
      {R"({})", JsonError::Kind::keyNotFound, nullptr},
  };
  for (const auto& c : cases) {
    try {
      decodeHolder(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const JsonError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.text;
      // The reader's own wording is not pinned down; the text is compared only where a row
      // supplies one.
      if (c.description) {
        EXPECT_EQ(error.description(), c.description) << c.text;
      }
    }
  }
}

// A single space counts as a valid identifier, so nothing is trimmed. An explicit null for the
// optional field reads as no value.
TEST(Identifier, KeepsTheTextExactlyAndTravelsAsABareString) {
  const Holder holder = decodeHolder(R"({"required":" ","optional":null})");
  EXPECT_EQ(holder.required.rawValue(), " ");
  EXPECT_EQ(holder.optional, std::nullopt);
  EXPECT_EQ(Json::encode(std::vector<ItemID>{ItemID(" "), ItemID("a/é")}, JsonFormat{}), R"([" ","a/é"])");
  // Hashing and equality must both follow the text: of three inserted values the two "x" collapse,
  // leaving 2.
  std::unordered_set<ItemID> set{ItemID("x"), ItemID("x"), ItemID("y")};
  EXPECT_EQ(set.size(), 2u);
  // Checked at compile time: one identifier type cannot pass for another, and a plain string needs
  // an explicit construction.
  static_assert(!std::is_convertible_v<RootID, ItemID> && !std::is_convertible_v<std::string, ItemID>);
}

// EXPECT_DEATH runs the statement in a child process and matches its error output, so the abort
// does not take down the test run.
TEST(IdentifierDeathTest, ConstructingFromAnEmptyTextIsAProgrammingError) {
  EXPECT_DEATH(ItemID(""), "identifier cannot be empty");
}

TEST(WireEnumerations, EveryCaseRoundTripsThroughItsText) {
  // Texts must be listed in the order allCases returns them, since they are paired by index.
  const auto check = [](auto cases, std::vector<std::string_view> texts) {
    // A case added without its text fails here. ASSERT leaves only this lambda, so the indexing
    // below stays in range and the checks of the other enumerations still run.
    ASSERT_EQ(cases.size(), texts.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      using E = std::decay_t<decltype(cases[i])>;
      EXPECT_EQ(rawValue(cases[i]), texts[i]);
      EXPECT_EQ(Json::encode(cases[i], JsonFormat{}), "\"" + std::string(texts[i]) + "\"");
      EXPECT_EQ(Json::decode<E>("\"" + std::string(texts[i]) + "\"", JsonFormat{}), cases[i]);
    }
  };
  check(allCases<ItemKind>(), {"file", "folder", "package"});
  check(allCases<SyncState>(), {"localOnly", "pendingUpload", "uploading", "synced", "pendingDownload",
                                "materialized", "evictable", "conflicted", "blocked"});
  check(allCases<OperationType>(), {"create", "modify", "rename", "move", "delete"});
  check(allCases<PlatformKind>(), {"mac", "iPhone", "iPad", "unknown"});
}

// Matching is case-sensitive, so "Folder" is refused. PlatformKind instead turns unmatched input
// into unknown, including values that are not strings at all, such as 3, null and [].
TEST(WireEnumerations, StrictKindsRefuseUnknownTextsWhilePlatformFallsBackToUnknown) {
  EXPECT_EQ(fromRawValue<ItemKind>("Folder"), std::nullopt);
  EXPECT_THROW(Json::decode<ItemKind>(R"("Folder")", JsonFormat{}), JsonError);
  EXPECT_THROW(Json::decode<OperationType>(R"("copy")", JsonFormat{}), JsonError);
  for (const char* text : {R"("watch")", R"("Mac")", "3", "null", "[]"}) {
    EXPECT_EQ(Json::decode<PlatformKind>(text, JsonFormat{}), PlatformKind::unknown) << text;
  }
  EXPECT_EQ(Json::decode<PlatformKind>(R"("iPad")", JsonFormat{}), PlatformKind::iPad);
}

TEST(SyncGeneration, AdvancesOrdersAndTravelsAsAnObject) {
  EXPECT_EQ(SyncGeneration::zero.advanced().advanced().value, 2);
  // Order is numeric: compared as text, "3" would come after "10".
  EXPECT_LT(SyncGeneration(3), SyncGeneration(10));
  EXPECT_EQ(SyncGeneration(3), SyncGeneration(3));
  EXPECT_EQ(Json::encode(SyncGeneration(5), JsonFormat{}), R"({"value":5})");
  // Keys other than value are ignored when decoding.
  EXPECT_EQ(Json::decode<SyncGeneration>(R"({"value":7,"other":true})", JsonFormat{}).value, 7);
  struct Case {
    const char* text;
    JsonError::Kind kind;
  };
  const Case refused[] = {
      {"{}", JsonError::Kind::keyNotFound},
      {R"({"value":"7"})", JsonError::Kind::typeMismatch},
      {R"({"value":null})", JsonError::Kind::valueNotFound},
      {R"({"value":7.5})", JsonError::Kind::typeMismatch},
      // Decoded input never builds a negative generation.
      {R"({"value":-1})", JsonError::Kind::dataCorrupted},
  };
  // Reaching ADD_FAILURE means the decoder accepted the text. An exception other than JsonError is
  // not caught here and fails the test as well.
  for (const auto& c : refused) {
    try {
      Json::decode<SyncGeneration>(c.text, JsonFormat{});
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const JsonError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.text;
    }
  }
}

// Advancing at INT64_MAX must stop the process instead of overflowing, which is undefined
// behaviour for signed integers.
TEST(SyncGenerationDeathTest, NegativeAndOverflowingValuesAreProgrammingErrors) {
  EXPECT_DEATH(SyncGeneration(-1), "cannot be negative");
  EXPECT_DEATH(SyncGeneration(INT64_MAX).advanced(), "cannot advance");
}

}  // namespace identifier_and_enumeration_test
}  // namespace kestrova
