/*
 * Checks that form encoding writes a space as "+" and leaves out a key without values.
 */
#include "util/form.hpp"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(EncodeForm, JoinsEscapedPairsInKeyOrder) {
  EXPECT_EQ(EncodeForm({}), "");
  EXPECT_EQ(EncodeForm({{"b", {"x y", "2"}}, {"a&", {"=\xC3\xA9"}}, {"c", {}}}), "a%26=%3D%C3%A9&b=x+y&b=2");
}

}  // namespace
}  // namespace util
