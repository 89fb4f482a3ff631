// A served file turned into a symbolic link, and a served file whose folder was turned into one,
// asked for over plain HTTP from the real agent process, with its folder index and without it: the
// answer is the one for a file gone, never the system's words for what stands there now, and
// nothing is read through the link.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent/server/LanServerTestSupport.h"
#include "platform/json/JsonParser.h"
#include "support/SpawnedAgentTest.h"

namespace kestrova {
namespace linked_item_over_lan_with_agent_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* elsewhereMark = "REACHED-THROUGH-A-LINK";

struct PlainAnswer {
  int status = 0;
  std::string body;
};

class LinkedItemAgent : public testing::SpawnedAgentTest {
 protected:
  void prepareServedTree() override {
    home_.write("Served/x.txt", "x");
    home_.write("Served/docs/y.txt", "y");
    home_.write("Served/kept.txt", "kept");
    home_.write("Served/elsewhere/x.txt", elsewhereMark);
    home_.write("Served/elsewhere/y.txt", elsewhereMark);
  }
  std::vector<std::string> extraRunArguments() override {
    home_.write("lan-token", token_, 0600);
    return {"--lan-api-token-file", (home_ / "lan-token").string(), "--lan-api-allow-bearer", "--scan-interval",
            "3600"};
  }

  // The served file's place taken by a link into the served folder, the file parked outside it.
  void fileTurnedIntoALink() {
    fs::rename(home_ / "Served" / "x.txt", home_ / "x.parked");
    fs::create_symlink(home_ / "Served" / "elsewhere" / "x.txt", home_ / "Served" / "x.txt");
  }
  // The folder on the served file's way taken by a link, the folder parked outside.
  void folderTurnedIntoALink() {
    fs::rename(home_ / "Served" / "docs", home_ / "docs.parked");
    fs::create_directory_symlink(home_ / "Served" / "elsewhere", home_ / "Served" / "docs");
  }

  PlainAnswer plainGet(const std::string& target) {
    const std::string answer = testing::exchangeOverLoopback(
        httpPort_, "GET " + target + " HTTP/1.1\r\nHost: mac\r\nAuthorization: Bearer " + token_ +
                       "\r\nConnection: close\r\n\r\n");
    PlainAnswer parsed;
    if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) return parsed;
    parsed.status = std::stoi(answer.substr(9, 3));
    const auto body = answer.find("\r\n\r\n");
    if (body != std::string::npos) parsed.body = answer.substr(body + 4);
    return parsed;
  }
  PlainAnswer content(const std::string& itemID) { return plainGet("/kestrova/v1/files/" + itemID + "/content"); }

  // The system's words for a link met where a file or folder was, or for a file gone.
  static bool holdsSystemText(const std::string& body) {
    for (const char* words : {"symbolic links", "No such file", "Not a directory", "open ", "errno"}) {
      if (body.find(words) != std::string::npos) return true;
    }
    return false;
  }

  const std::string token_ = "linked-item-test-token-0123456789abcdef";
};

TEST_F(LinkedItemAgent, WithTheIndexALinkedFileOrOneReachedThroughALinkIsNotFound) {
  const auto ready = helloWhenReady();
  ASSERT_TRUE(ready) << agentLog();
  const ItemID root = ready->roots[0].rootItemID;
  const auto x = childNamed(root, "x.txt");
  const auto docs = childNamed(root, "docs");
  const auto kept = childNamed(root, "kept.txt");
  ASSERT_TRUE(x && docs && kept);
  const auto y = childNamed(docs->itemID, "y.txt");
  ASSERT_TRUE(y);
  ASSERT_EQ(content(x->itemID.rawValue()).body, "x");

  // Asked at once, before the index may have heard of the change, and again once it has.
  fileTurnedIntoALink();
  folderTurnedIntoALink();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "at once" : "once the index has listed the change");
    for (const ItemID& itemID : {x->itemID, y->itemID}) {
      const PlainAnswer answer = content(itemID.rawValue());
      EXPECT_EQ(answer.status, 404) << answer.body;
      EXPECT_EQ(answer.body, "item not found\n");
      EXPECT_FALSE(holdsSystemText(answer.body)) << answer.body;
      EXPECT_EQ(answer.body.find(elsewhereMark), std::string::npos);
    }
    if (round == 0) {
      ASSERT_TRUE(testing::eventually(
          [&] {
            try {
              if (childNamed(root, "x.txt")) return false;
            } catch (const std::exception&) {
              return false;  // asked while the index was busy
            }
            try {
              return !childNamed(docs->itemID, "y.txt");
            } catch (const std::exception&) {
              return true;  // the folder itself is gone from the index
            }
          },
          60s))
          << agentLog();
    }
  }
  EXPECT_EQ(content(kept->itemID.rawValue()).body, "kept");
}

// Without the index the file is mapped by names from the snapshot, which still names it: the link
// is met only when the file is opened, and answered as a file gone from the snapshot form.
class LinkedItemSnapshotAgent : public LinkedItemAgent {
 protected:
  std::vector<std::string> extraRunArguments() override {
    auto arguments = LinkedItemAgent::extraRunArguments();
    arguments.push_back("--disable-lazy-index");
    return arguments;
  }

  // Path below the root -> identifier of the items in the snapshot the agent serves; empty before
  // its first scan.
  std::map<std::string, std::string> snapshotItems() {
    std::map<std::string, std::string> paths;
    const PlainAnswer answer = plainGet("/kestrova/v1/snapshot");
    if (answer.status != 200) return paths;
    try {
      struct Entry {
        std::string name;
        std::string parentID;
      };
      std::map<std::string, Entry> byID;
      const JsonValue snapshot = JsonParser::parse(answer.body);
      if (const JsonValue* items = snapshot.find("items")) {
        for (const auto& item : items->asArray()) {
          const JsonValue* parentID = item.find("parentID");
          byID[item.find("itemID")->asString()] =
              Entry{item.find("name")->asString(),
                    parentID != nullptr && parentID->type() == JsonValue::Type::string ? parentID->asString() : ""};
        }
      }
      for (const auto& [itemID, entry] : byID) {
        std::string path = entry.name;
        for (auto parent = byID.find(entry.parentID); parent != byID.end() && !parent->second.parentID.empty();
             parent = byID.find(parent->second.parentID)) {
          path = parent->second.name + "/" + path;
        }
        if (!entry.parentID.empty()) paths[path] = itemID;
      }
    } catch (const std::exception&) {
      paths.clear();
    }
    return paths;
  }
};

TEST_F(LinkedItemSnapshotAgent, WithoutTheIndexALinkedFileOrOneReachedThroughALinkIsNotFound) {
  std::map<std::string, std::string> files;
  ASSERT_TRUE(testing::eventually(
      [&] {
        files = snapshotItems();
        return files.contains("x.txt") && files.contains("docs/y.txt") && files.contains("kept.txt");
      },
      60s))
      << agentLog();
  ASSERT_EQ(content(files.at("x.txt")).body, "x");

  fileTurnedIntoALink();
  folderTurnedIntoALink();
  for (const char* name : {"x.txt", "docs/y.txt"}) {
    SCOPED_TRACE(name);
    const PlainAnswer answer = content(files.at(name));
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(answer.body, "LAN API item not found: " + files.at(name) + "\n");
    EXPECT_FALSE(holdsSystemText(answer.body)) << answer.body;
  }
  EXPECT_EQ(content(files.at("kept.txt")).body, "kept");
}

}  // namespace linked_item_over_lan_with_agent_test
}  // namespace kestrova
