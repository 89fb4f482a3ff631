/*
 * Checks the stored list of selected folders: which JSON forms decoding takes or refuses, how the
 * list is written back, and how adding a folder rearranges it. Reading and writing go through the
 * same document format. The last test fixes the JSON printed for an authorized root.
 */
#include <gtest/gtest.h>

#include "agent/common/AgentDocumentFormat.h"
#include "agent/runtime/AuthorizedRootPayload.h"
#include "agent/common/SelectedRoots.h"
#include "support/TemporaryFolder.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace selected_roots_test {

using testing::TemporaryFolder;

SelectedRoots decodeRoots(std::string_view text) { return Json::decode<SelectedRoots>(text, agentDocumentFormat()); }

TEST(SelectedRoots, ReadsOlderFormsAndWritesTheNewOne) {
  struct Case {
    const char* document;
    std::vector<SelectedRootEntry> expected;
    // Null where the written form is not checked.
    const char* reencoded;
  };
  // An entry may be a bare path or an object, and bookmarkDataBase64 is read but written back as
  // securityScopedBookmarkDataBase64. When both keys are there the longer one wins, unless it is
  // null: then the other is used. Unknown keys such as version are lost on writing.
  const Case cases[] = {
      {R"({"roots": ["/a"]})", {{"/a", std::nullopt}}, "{\n  \"roots\" : [\n    {\n      \"path\" : \"\\/a\"\n    }\n  ]\n}"},
      {R"({"roots": [{"path": "/b", "bookmarkDataBase64": "QQ=="}]})",
       {{"/b", "QQ=="}},
       "{\n  \"roots\" : [\n    {\n      \"path\" : \"\\/b\",\n      \"securityScopedBookmarkDataBase64\" : \"QQ==\"\n"
       "    }\n  ]\n}"},
      {R"({"roots": [{"path": "/c", "bookmarkDataBase64": "old", "securityScopedBookmarkDataBase64": "new"}]})",
       {{"/c", "new"}},
       nullptr},
      {R"({"roots": [{"path": "/d", "securityScopedBookmarkDataBase64": null, "bookmarkDataBase64": "old"}]})",
       {{"/d", "old"}},
       nullptr},
      {R"({"roots": [], "version": 9})", {}, "{\n  \"roots\" : []\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const SelectedRoots roots = decodeRoots(c.document);
    EXPECT_EQ(roots.roots, c.expected);
    if (c.reencoded != nullptr) {
      EXPECT_EQ(Json::encode(roots, agentDocumentFormat()), c.reencoded);
    }
  }
}

// One bad entry fails the whole list, so a damaged file is not taken for a shorter one.
TEST(SelectedRoots, RefusesDocumentsOfTheWrongShape) {
  const char* documents[] = {
      R"({"roots": ["/a", 7]})",                  // a number fails the whole file
      R"({"roots": [null]})",
      R"({"roots": [["/a"]]})",
      R"({})",                                    // "roots" is required
      R"({"roots": {"path": "/a"}})",
      R"({"roots": [{"securityScopedBookmarkDataBase64": "QQ=="}]})",  // "path" is required
      R"({"roots": [{"path": 5}]})",
      R"({"roots": [{"path": "/a", "securityScopedBookmarkDataBase64": 5}]})",
      "not json",
  };
  for (const char* document : documents) EXPECT_THROW(decodeRoots(document), JsonError) << document;
}

TEST(SelectedRoots, AuthorizingPutsTheNewFolderFirstAndDropsItsOlderEntries) {
  // The first and third entries both standardize to /home/ana/Docs, so they are dropped although
  // their texts differ.
  const SelectedRoots existing{{
      {"/home/ana/Docs/", "b1"},
      {"/srv/photos", "b2"},
      {"/home/ana/./x/../Docs", std::nullopt},
  }};
  const SelectedRootEntry added{"/home/ana/Docs", "b3"};
  // With false the other folders stay behind the new one; with true the new one is all that is
  // left.
  EXPECT_EQ(existing.authorizing(added, false).roots,
            (std::vector<SelectedRootEntry>{{"/home/ana/Docs", "b3"}, {"/srv/photos", "b2"}}));
  EXPECT_EQ(existing.authorizing(added, true).roots, (std::vector<SelectedRootEntry>{{"/home/ana/Docs", "b3"}}));
  // The .. removes b, while . and the closing slash drop out; the root keeps its slash.
  EXPECT_EQ(standardizedFolderPath("/a/b/../c/./"), "/a/c");
  EXPECT_EQ(standardizedFolderPath("/"), "/");
}

TEST(SelectedRoots, FileRoundTripAndFailures) {
  TemporaryFolder folder;
  const auto file = folder / "support" / "roots.json";
  EXPECT_TRUE(SelectedRoots::read(file).roots.empty());  // a missing file is an empty list

  const SelectedRoots roots{{{"/a", "QQ=="}, {"/b", std::nullopt}}};
  roots.write(file);
  EXPECT_EQ(SelectedRoots::read(file), roots);
  EXPECT_EQ(testing::permissionsOf(file), 0600u);

  folder.write("support/roots.json", R"({"roots": [1]})");
  // Caught by hand rather than with EXPECT_THROW, because the message must also name the damaged
  // file.
  try {
    SelectedRoots::read(file);
    ADD_FAILURE() << "a damaged roots.json must not read as a list";
  } catch (const JsonError& error) {
    EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
  }
}

TEST(AuthorizedRootPayload, PrintsItsKeysSorted) {
  // Given in the order status, path, roots file, byte count; the output is sorted by key and
  // escapes each slash.
  const AuthorizedRootPayload payload{"authorized-root", "/home/ana/Docs", "/support/roots.json", 412};
  EXPECT_EQ(Json::encode(payload, agentDocumentFormat()),
            "{\n  \"bookmarkByteCount\" : 412,\n  \"path\" : \"\\/home\\/ana\\/Docs\",\n"
            "  \"rootsFile\" : \"\\/support\\/roots.json\",\n  \"status\" : \"authorized-root\"\n}");
}

}  // namespace selected_roots_test
}  // namespace kestrova
