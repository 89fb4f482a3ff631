/*
 * Writes, replaces and reads back one extended attribute on a real file. A value that cannot be
 * read comes back as nothing, whereas a failed write throws. The temporary folder must lie on a
 * file system with user attributes, or the test fails.
 */
#include "platform/files/ExtendedAttribute.h"

#include <gtest/gtest.h>

#include <system_error>

#include "support/TemporaryFolder.h"

namespace kestrova {
namespace extended_attribute_test {

TEST(ExtendedAttribute, StoresNamespacedValuesAndAnswersNothingItCannotRead) {
  testing::TemporaryFolder home;
  const auto file = home.write("staged.part", "bytes");
  const std::string name = "user.com.norrit.kestrova.test";

  EXPECT_FALSE(ExtendedAttribute::read(file, name, 32)) << "never set";
  ExtendedAttribute::write(file, name, "1234");
  EXPECT_EQ(ExtendedAttribute::read(file, name, 32), "1234");
  ExtendedAttribute::write(file, name, "56");
  EXPECT_EQ(ExtendedAttribute::read(file, name, 32), "56") << "replaced, not appended";
  // `56` takes two bytes and the limit is one: the answer is nothing, not a shortened `5`.
  EXPECT_FALSE(ExtendedAttribute::read(file, name, 1)) << "longer than the buffer";
  EXPECT_FALSE(ExtendedAttribute::read(home / "missing", name, 32));

  // Linux refuses names outside a namespace.
  EXPECT_THROW(ExtendedAttribute::write(file, "com.norrit.kestrova.test", "1"), std::system_error);
}

}  // namespace extended_attribute_test
}  // namespace kestrova
