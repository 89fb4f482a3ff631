#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <system_error>

#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/files/FileContentHash.h"
#include "platform/files/FileDescriptor.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace file_content_hash_test {

// Sizes around the reading piece, where a streaming hash drops or repeats bytes if it is wrong.
TEST(FileContentHash, MatchesTheOneShotHashAtEverySizeAroundAPiece) {
  const testing::TemporaryFolder folder;
  const std::size_t piece = FileContentHash::pieceBytes;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, piece - 1, piece, piece + 1, 2 * piece + 5, 3 * piece}) {
    std::string contents(size, '\0');
    for (std::size_t at = 0; at < size; ++at) contents[at] = static_cast<char>((at * 7 + at / 4096) % 256);
    const auto file = folder.write("f" + std::to_string(size), contents);
    const auto digest = Sha256::hash(contents);
    EXPECT_EQ(FileContentHash::sha256Hex(file), Hex::encode(ByteView(digest.data(), digest.size()))) << size;
  }
  EXPECT_EQ(FileContentHash::sha256Hex(folder.write("empty", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_THROW(FileContentHash::sha256Hex(folder / "missing"), std::system_error);
}

// A scan checks the descriptor it opened and must hash that very file, not whatever the path names
// by the time it reads.
TEST(FileContentHash, ADescriptorIsHashedAsOpenedWhateverBecomesOfItsPath) {
  const testing::TemporaryFolder folder;
  const auto file = folder.write("checked", "the checked bytes");
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  std::filesystem::rename(folder.write("swapped", "other bytes"), file);
  const auto digest = Sha256::hash(std::string_view("the checked bytes"));
  EXPECT_EQ(FileContentHash::sha256Hex(fd.get()), Hex::encode(ByteView(digest.data(), digest.size())));
  EXPECT_THROW(FileContentHash::sha256Hex(-1), std::system_error);
}

}  // namespace file_content_hash_test
}  // namespace kestrova
