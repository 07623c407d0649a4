/*
 * Tests the stamp helpers. format_stamp appends " [Ovrel:<short id>]" to a display name.
 * parse_stamp splits a display name back only when it ends in exactly that form. short_id cuts an
 * id to at most eight bytes without splitting a UTF-8 character. number_name fills in '#'.
 */
#include <gtest/gtest.h>

#include "resolume/stamp.h"

namespace ovrel {
namespace {

TEST(Stamp, FormatAndParse) {
  EXPECT_EQ(format_stamp("Blur", "3f2a9c1e-0b4d-4e8f-9a7b-1c2d3e4f5a6b"), "Blur [Ovrel:3f2a9c1e]");
  // Hex digits are accepted in either case, and only the last stamp counts, the earlier one
  // staying in the name. A trailing space, seven or nine digits, a non-hex digit, text after the
  // bracket, or no space before the bracket makes parsing fail.
  struct Case {
    std::string display;
    std::optional<ParsedStamp> parsed;
  } cases[] = {
      {"Blur [Ovrel:3f2a9c1e]", ParsedStamp{"Blur", "3f2a9c1e"}},
      {" [Ovrel:3F2A9C1E]", ParsedStamp{"", "3F2A9C1E"}},
      {"A [Ovrel:00000000] [Ovrel:3f2a9c1e]", ParsedStamp{"A [Ovrel:00000000]", "3f2a9c1e"}},
      {"Blur [Ovrel:3f2a9c1e] ", std::nullopt},
      {"Blur [Ovrel:3f2a9c1]", std::nullopt},
      {"Blur [Ovrel:3f2a9c1e0]", std::nullopt},
      {"Blur [Ovrel:3f2a9g1e]", std::nullopt},
      {"Blur [Ovrel:3f2a9c1e] x]", std::nullopt},
      {"Blur", std::nullopt},
      {"", std::nullopt},
      {"[Ovrel:3f2a9c1e]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_stamp(c.display), c.parsed) << c.display;
}

TEST(Stamp, ShortIdEndsOnACharacterBoundary) {
  EXPECT_EQ(short_id("abcde"), "abcde");
  EXPECT_EQ(short_id("3f2a9c1e-0b4d"), "3f2a9c1e");
  EXPECT_EQ(short_id("abcdefg\xc3\xa9xyz"), "abcdefg");       // é spans bytes 8 and 9
  EXPECT_EQ(short_id("abcdef\xc3\xa9xyz"), "abcdef\xc3\xa9");  // é ends at byte 8
  EXPECT_EQ(format_stamp("", "abcdefg\xc3\xa9"), " [Ovrel:abcdefg]");
}

TEST(Stamp, NumberName) {
  // Every '#' becomes index + 1: index 0 turns "##" into "11", and index 2 turns "Layer #" into
  // "Layer 3". A name without '#' stays as it is.
  EXPECT_EQ(number_name("##", 0), "11");
  EXPECT_EQ(number_name("Layer #", 2), "Layer 3");
  EXPECT_EQ(number_name("Plain", 9), "Plain");
}

}  // namespace
}  // namespace ovrel
