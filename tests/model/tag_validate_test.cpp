/*
 * Checks Tag::Validate on its own, with no database: which type names it accepts, the name lengths
 * it allows, and which error it gives.
 */
#include <gtest/gtest.h>

#include "model/tag.hpp"

namespace {

std::string ThreeByteChars(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xe2\x82\xac";  // the euro sign
  return s;
}

TEST(TagValidateTest, TypesAndNameLengths) {
  struct Case {
    std::string type;
    std::string name;
    std::string error;  // empty: valid
  };
  // Length counts bytes, not characters: 21 euro signs are 63 bytes and pass, 22 are 66 and fail,
  // against a limit of 64. The type is checked first, so "Place" with an empty name reports the
  // type. Types match exactly, including case and spaces.
  const std::vector<Case> cases = {
      {"Location", "Harbour", ""},
      {"Character", "x", ""},
      {"Event", std::string(64, 'e'), ""},
      {"Organization", "Guild", ""},
      {"Source", ThreeByteChars(21), ""},
      {"location", "Harbour", "invalid tag type"},
      {" Location", "Harbour", "invalid tag type"},
      {"Location ", "Harbour", "invalid tag type"},
      {"LOCATION", "Harbour", "invalid tag type"},
      {"", "Harbour", "invalid tag type"},
      {"Place", "", "invalid tag type"},
      {"Location", "", "invalid length"},
      {"Location", std::string(65, 'e'), "invalid length"},
      {"Location", ThreeByteChars(22), "invalid length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " / " + std::to_string(c.name.size()) + " bytes");
    model::Tag tag{"", c.type, c.name};
    auto error = tag.Validate();
    EXPECT_EQ(error ? error->message : "", c.error);
  }
}

}  // namespace
