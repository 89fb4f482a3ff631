/*
 * Checks how request paths are taken apart into item, parent and upload identifiers, and which
 * identifiers are refused at that point. `NamingPaths` builds the upload and status routes from
 * one pair of identifiers, so a bad value is tried in every position where it could arrive.
 * Refusal shows as an empty result from the parser; accepted identifiers come back
 * percent-decoded.
 */
#include "agent/files/LanFileRoutePaths.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrova {
namespace lan_file_route_paths_test {

// Every path that names an item and an upload, with `item` and `upload` put in as sent.
struct NamingPaths {
  std::string replaceChunks, createChunks, replaceCommit, createCommit, replaceStatus, createStatus;
  // Both values are inserted without encoding, so a test writes the percent escapes itself and
  // controls exactly what the parser sees.
  NamingPaths(const std::string& item, const std::string& upload)
      : replaceChunks("/kestrova/v1/files/" + item + "/content/uploads/" + upload + "/chunks"),
        createChunks("/kestrova/v1/items/" + item + "/children/a.bin/content/uploads/" + upload + "/chunks"),
        replaceCommit("/kestrova/v1/files/" + item + "/content/uploads/" + upload + "/commit"),
        createCommit("/kestrova/v1/items/" + item + "/children/a.bin/content/uploads/" + upload + "/commit"),
        replaceStatus("/kestrova/v1/files/" + item + "/content/uploads/" + upload),
        createStatus("/kestrova/v1/items/" + item + "/children/a.bin/content/uploads/" + upload) {}
};

TEST(LanFileRoutePaths, RefusesBadItemAndUploadIdentifiersWhereTheyFirstArrive) {
  // The rule applies to the decoded text: "%2E%2E" is refused just as ".." is, and so are an
  // encoded slash and control characters. Empty names, broken escapes such as "%ZZ" and bytes that
  // are not UTF-8, such as "%FF", fail as well. In each row one of the two identifiers is good, so
  // the other must cause the refusal.
  const struct {
    const char* item;
    const char* upload;
  } refused[] = {
      {"..", "u1"},         {"%2E%2E", "u1"},     {".", "u1"},        {"%2e", "u1"},
      {"%00", "u1"},        {"a%00b", "u1"},      {"a%0Ab", "u1"},    {"a%09b", "u1"},
      {"a%7F", "u1"},       {"%2F", "u1"},        {"a%2F..", "u1"},   {"", "u1"},
      {"%ZZ", "u1"},        {"%FF", "u1"},        {"item-1", "%2E%2E%2Fx"},
      {"item-1", "%00"},    {"item-1", "a%20b"},  {"item-1", ""},     {"item-1", "%2Fetc"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.item) + " / " + c.upload);
    const NamingPaths paths(c.item, c.upload);
    EXPECT_FALSE(LanFileRoutePaths::replaceUploadPathComponents(paths.replaceChunks, "chunks"));
    EXPECT_FALSE(LanFileRoutePaths::createUploadPathComponents(paths.createChunks, "chunks"));
    EXPECT_FALSE(LanFileRoutePaths::replaceUploadPathComponents(paths.replaceCommit, "commit"));
    EXPECT_FALSE(LanFileRoutePaths::createUploadPathComponents(paths.createCommit, "commit"));
    EXPECT_FALSE(LanFileRoutePaths::uploadStatusUploadID(paths.replaceStatus));
    EXPECT_FALSE(LanFileRoutePaths::uploadStatusUploadID(paths.createStatus));
    // Not an upload route either, so its body is held to the general limit.
    EXPECT_NE(LanFileRoutePaths::shape(paths.replaceChunks), LanFileRouteShape::uploadChunks);
    EXPECT_NE(LanFileRoutePaths::shape(paths.createChunks), LanFileRouteShape::uploadChunks);
  }

  // Identifiers that are merely unusual still arrive, decoded.
  const NamingPaths plain("item%20%C3%A9.1", "up.load_1-A");
  const auto replace = LanFileRoutePaths::replaceUploadPathComponents(plain.replaceChunks, "chunks");
  ASSERT_TRUE(replace);
  EXPECT_EQ(replace->itemID, "item \xC3\xA9.1");
  EXPECT_EQ(replace->uploadID, "up.load_1-A");
  const auto create = LanFileRoutePaths::createUploadPathComponents(plain.createChunks, "chunks");
  ASSERT_TRUE(create);
  EXPECT_EQ(create->parentID, "item \xC3\xA9.1");
  EXPECT_EQ(LanFileRoutePaths::uploadStatusUploadID(plain.createStatus), "up.load_1-A");
  EXPECT_EQ(LanFileRoutePaths::shape(plain.replaceChunks), LanFileRouteShape::uploadChunks);
}

TEST(LanFileRoutePaths, HoldsItemRoutesToTheSameIdentifierRule) {
  // A sample of the refused forms is enough here: plain and encoded dots, a zero byte and a
  // carriage return.
  for (const char* item : {"..", "%2E", "%00", "a%0Db"}) {
    SCOPED_TRACE(item);
    const std::string encoded(item);
    EXPECT_FALSE(LanFileRoutePaths::itemIDForContentPath("/kestrova/v1/files/" + encoded + "/content"));
    EXPECT_FALSE(LanFileRoutePaths::itemIDForItemPath("/kestrova/v1/items/" + encoded));
    EXPECT_FALSE(LanFileRoutePaths::createPathComponents("/kestrova/v1/items/" + encoded + "/children/a/folder"));
  }
  EXPECT_EQ(LanFileRoutePaths::itemIDForItemPath("/kestrova/v1/items/item-1"), "item-1");
}

}  // namespace lan_file_route_paths_test
}  // namespace kestrova
