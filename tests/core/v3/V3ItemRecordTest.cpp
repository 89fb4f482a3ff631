/*
 * Checks how item records, changes, mutation effects and delete dispositions travel as JSON. The
 * fixtures feed encoded, whose exact text is compared, and decoded then has to give back an equal
 * value. The recurring distinction is between a member that is absent, one that is present but
 * zero or empty, and one that is required. Enum texts and stored ordinals are pinned as well,
 * because both reach beyond the running process.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/records/ItemKind.h"
#include "core/v3/V3Change.h"
#include "core/v3/V3DeleteDisposition.h"
#include "core/v3/V3MutationEffect.h"
#include "core/v3/V3Protocol.h"

namespace kestrova {
namespace v3_item_record_test {

// A file directly under the root folder. childCount, folderVersion and contentHash stay unset, so
// tests can add one of them and expect a difference.
V3ItemRecord fileRecord() {
  return V3ItemRecord{
      .itemID = ItemID("i-file"),
      .parentID = ItemID("i-root"),
      .rootID = RootID("r1"),
      .name = "notes.txt",
      .kind = V3ItemKind::file,
      .size = 12,
      .modifiedAt = 1714564800,
      .generation = 1,
      .seq = 9,
  };
}

// The folder that fileRecord names as its parent. It has no parentID itself, and its childCount is
// a present zero, which is the case that a careless truth test on the optional's value would drop.
V3ItemRecord rootFolderRecord() {
  return V3ItemRecord{
      .itemID = ItemID("i-root"),
      .rootID = RootID("r1"),
      .name = "Documents",
      .kind = V3ItemKind::folder,
      .generation = 3,
      .seq = 9,
      .childCount = 0,
      .folderVersion = V3FolderVersion("e1", 9),
  };
}

std::string encoded(const auto& value) { return textOf(V3Protocol::encode(value)); }

// Uses decode and not decodeRequest, so tests see JsonError or V3WireFormatError directly and not
// the V3Error that a request would answer with.
template <class T>
T decoded(const std::string& text) {
  return V3Protocol::decode<T>(bytesOf(text));
}

TEST(V3ItemRecord, WritesOnlyPresentOptionalsAndReadsThemBack) {
  const V3ItemRecord file = fileRecord();
  const std::string fileText = encoded(file);
  // The whole text is compared, so a new member, a changed key order or an optional written as
  // null would all fail here.
  EXPECT_EQ(fileText,
            R"({"generation":1,"itemID":"i-file","kind":"file","modifiedAt":1714564800,"name":"notes.txt",)"
            R"("parentID":"i-root","rootID":"r1","seq":9,"size":12})");
  EXPECT_EQ(decoded<V3ItemRecord>(fileText), file);

  const V3ItemRecord root = rootFolderRecord();
  const std::string rootText = encoded(root);
  EXPECT_EQ(rootText.find("parentID"), std::string::npos);
  EXPECT_NE(rootText.find(R"("childCount":0)"), std::string::npos);  // 0 is written, not dropped
  EXPECT_NE(rootText.find(R"("folderVersion":"e1.9")"), std::string::npos);
  EXPECT_EQ(decoded<V3ItemRecord>(rootText), root);

  V3ItemRecord unlisted = root;
  // A folder whose children have not been counted must stay distinguishable from an empty one, so
  // reset has to remove the key from the text altogether.
  unlisted.childCount.reset();
  EXPECT_EQ(encoded(unlisted).find("childCount"), std::string::npos);
  EXPECT_NE(unlisted, root);  // absent and 0 are different
}

TEST(V3ItemRecord, NullOptionalsAndUnknownKeysReadAsAbsent) {
  // This is the text of fileRecord with three members added: two optionals set to null and one key
  // the record does not know. Equality with the fixture shows that none of them leaves a trace.
  const auto record = decoded<V3ItemRecord>(
      R"({"generation":1,"itemID":"i-file","kind":"file","modifiedAt":1714564800,"name":"notes.txt",)"
      R"("parentID":"i-root","rootID":"r1","seq":9,"size":12,"childCount":null,"contentHash":null,"extra":[1]})");
  EXPECT_EQ(record, fileRecord());
}

TEST(V3ItemRecord, RefusesBrokenFields) {
  const std::string valid =
      R"({"generation":1,"itemID":"i","kind":"file","modifiedAt":0,"name":"n","rootID":"r","seq":1,"size":0})";
  // Proves the base text is readable before it is damaged. If it were not, the cases below would
  // be refused for a reason unrelated to their edit. It also shows that parentID may be missing.
  ASSERT_NO_THROW(decoded<V3ItemRecord>(valid));
  // Replaces the first match only. A pattern that does not occur makes replace throw
  // std::out_of_range while the table is being built, which ends the test.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = valid;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    V3ErrorCode code;  // as a request carrying the record would answer
  };
  // Each entry damages one field: wrong letter case, an unknown kind, an empty identifier, a
  // missing required key, a number sent as text, and a folder version with a colon where a dot
  // belongs. Removing "seq" takes its comma along so that the text is still valid JSON.
  const Case cases[] = {
      {with(R"("kind":"file")", R"("kind":"File")"), V3ErrorCode::protocolUnsupported},
      {with(R"("kind":"file")", R"("kind":"symlink")"), V3ErrorCode::protocolUnsupported},
      {with(R"("itemID":"i")", R"("itemID":"")"), V3ErrorCode::protocolUnsupported},
      {with(R"("seq":1,)", ""), V3ErrorCode::protocolUnsupported},
      {with(R"("size":0)", R"("size":"0")"), V3ErrorCode::protocolUnsupported},
      {with(R"("seq":1)", R"("seq":1,"folderVersion":"e1:4")"), V3ErrorCode::protocolUnsupported},
  };
  for (const auto& c : cases) {
    // The exception type is left open because a malformed folder version raises V3WireFormatError,
    // while plain JSON faults raise JsonError.
    EXPECT_ANY_THROW(decoded<V3ItemRecord>(c.text)) << c.text;
    try {
      V3Protocol::decodeRequest<V3ItemRecord>(bytesOf(c.text));
    } catch (const V3Error& error) {
      EXPECT_EQ(error, V3Error(c.code)) << c.text;
    }
  }
}

TEST(V3ItemRecord, NamesCompareUnderCanonicalEquivalence) {
  V3ItemRecord composed = fileRecord();
  composed.name = "Caf\xC3\xA9.txt";  // U+00E9
  V3ItemRecord decomposed = fileRecord();
  decomposed.name = "Cafe\xCC\x81.txt";  // U+0065 U+0301
  // The two names differ in bytes, C3 A9 against 65 CC 81, yet the records are equal. Record
  // equality therefore cannot be replaced by a bytewise comparison of its members.
  EXPECT_EQ(composed, decomposed);

  V3ItemRecord otherCase = fileRecord();
  otherCase.name = "CAF\xC3\x89.txt";
  EXPECT_NE(composed, otherCase);  // equivalence is canonical, not case-insensitive

  V3ItemRecord hashed = fileRecord();
  hashed.contentHash = "ab";
  EXPECT_NE(hashed, fileRecord());
}

TEST(V3Change, KeepsOptionalMembersThroughJson) {
  // A deletion carries neither item nor previousParentID, and the expected text shows that both
  // keys are left out.
  const V3Change deletion{.op = V3ChangeOp::deleted, .itemID = ItemID("i-file"), .seq = 10, .parentID = ItemID("i-root")};
  const std::string deletionText = encoded(deletion);
  EXPECT_EQ(deletionText, R"({"itemID":"i-file","op":"deleted","parentID":"i-root","seq":10})");
  EXPECT_EQ(decoded<V3Change>(deletionText), deletion);

  // The embedded item still has parent i-root and seq 9, while the change says i-new and 11. The
  // round trip keeps both as given: decoding does not compare a change with its item.
  const V3Change move{.op = V3ChangeOp::moved,
                      .itemID = ItemID("i-file"),
                      .seq = 11,
                      .parentID = ItemID("i-new"),
                      .previousParentID = ItemID("i-old"),
                      .item = fileRecord()};
  EXPECT_EQ(decoded<V3Change>(encoded(move)), move);

  // The text is assembled around op, so the three inputs differ only in that value: wrong case,
  // unknown word, empty string.
  for (const char* op : {"Created", "renamed", ""}) {
    EXPECT_ANY_THROW(decoded<V3Change>(std::string(R"({"itemID":"i","seq":1,"op":")") + op + "\"}")) << op;
  }
  EXPECT_THROW(decoded<V3Change>(R"({"itemID":"i","op":"created"})"), JsonError);
}

TEST(V3ItemKinds, KeepTheirStoredOrdinals) {
  // Databases store these positions; a reorder would silently change stored rows.
  EXPECT_EQ(static_cast<int>(V3ItemKind::folder), 0);
  EXPECT_EQ(static_cast<int>(V3ItemKind::package), 1);
  EXPECT_EQ(static_cast<int>(V3ItemKind::file), 2);
  EXPECT_EQ(static_cast<int>(V3ChangeOp::folderChanged), 4);
  // allCases has to list the values in ordinal order, so that position 2 is the case stored as 2.
  EXPECT_EQ(allCases<V3ItemKind>()[2], V3ItemKind::file);
  EXPECT_EQ(allCases<V3ChangeOp>()[3], V3ChangeOp::deleted);
  // Checked at compile time: neither enum converts implicitly to the other, so moving between them
  // takes an explicit step.
  static_assert(!std::is_convertible_v<V3ItemKind, ItemKind> && !std::is_convertible_v<ItemKind, V3ItemKind>);
}

TEST(V3MutationEffect, AlwaysCarriesItsFolderSteps) {
  // One step of the parent folder, from e1.9 to e1.10; its new version carries the same number as
  // the deletion's seq.
  const V3FolderVersionStep parentStep{ItemID("i-root"), V3FolderVersion("e1", 9), V3FolderVersion("e1", 10)};
  const V3MutationEffect deletion{.op = V3ChangeOp::deleted, .itemID = ItemID("i-file"), .seq = 10, .folders = {parentStep}};
  const std::string text = encoded(deletion);
  EXPECT_EQ(text, R"({"folders":[{"after":"e1.10","before":"e1.9","folderID":"i-root"}],"itemID":"i-file",)"
                  R"("op":"deleted","seq":10})");
  EXPECT_EQ(decoded<V3MutationEffect>(text), deletion);

  const V3MutationEffect noSteps{.op = V3ChangeOp::created, .itemID = ItemID("i-file"), .seq = 9, .item = fileRecord()};
  const std::string noStepsText = encoded(noSteps);
  // An effect without steps still writes an empty array. Unlike an optional member, folders may
  // not be missing, as the refusal below shows.
  EXPECT_NE(noStepsText.find(R"("folders":[])"), std::string::npos);
  EXPECT_EQ(decoded<V3MutationEffect>(noStepsText), noSteps);
  EXPECT_THROW(decoded<V3MutationEffect>(R"({"itemID":"i-file","op":"created","seq":9})"), JsonError);

  const V3FolderVersionStep otherStep{ItemID("i-other"), V3FolderVersion("e1", 3), V3FolderVersion("e1", 4)};
  V3MutationEffect move{.op = V3ChangeOp::moved, .itemID = ItemID("i-file"), .seq = 11, .folders = {parentStep, otherStep}};
  V3MutationEffect swapped = move;
  std::swap(swapped.folders[0], swapped.folders[1]);
  // Steps are compared in order, so the same two steps in the other order make a different effect.
  EXPECT_NE(move, swapped);

  // Both ends of a step are required. A missing "before" is a JsonError, whereas a "before"
  // without its sequence, "e1", is a V3WireFormatError.
  EXPECT_THROW(decoded<V3FolderVersionStep>(R"({"after":"e1.10","folderID":"i-root"})"), JsonError);
  EXPECT_THROW(decoded<V3FolderVersionStep>(R"({"after":"e1.10","before":"e1","folderID":"i-root"})"),
               V3WireFormatError);
}

TEST(V3DeleteDisposition, OnlyTheTwoExactTextsDecode) {
  for (const V3DeleteDisposition disposition : allCases<V3DeleteDisposition>()) {
    // Iterating over allCases means that a newly listed disposition is covered by the round trip
    // without a change here.
    EXPECT_EQ(decoded<V3DeleteDisposition>(encoded(disposition)), disposition);
  }
  EXPECT_EQ(encoded(V3DeleteDisposition::originTrash), "\"originTrash\"");
  EXPECT_THROW(decoded<V3DeleteDisposition>("\"Permanent\""), JsonError);
  EXPECT_THROW(decoded<V3DeleteDisposition>("\"trash\""), JsonError);
}

}  // namespace v3_item_record_test
}  // namespace kestrova
