/*
 * Checks validate_project_name case by case through its exact error texts. It also checks that
 * writing, reading and creating a project refuse a bad name before anything is made on disk.
 */
#include <gtest/gtest.h>

#include <string>

#include "storage/persistence_files.h"
#include "storage/project_name.h"
#include "support/temp_home.h"

namespace ovrel {
namespace {

std::string outcome(const Result<void>& r) { return r.ok() ? "ok" : r.error().display(); }

// Builds a string of `times` copies of piece, for names at the length limits.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Empty covers names made only of whitespace, including non-ASCII spaces. The length rule counts
// characters up to 100 and also caps the name at 242 bytes, so é counts once but takes two bytes.
TEST(ProjectName, Rules) {
  const std::string empty = "Validation: Project name cannot be empty";
  const std::string blank_ends = "Validation: Project name cannot have leading/trailing whitespace";
  const std::string invalid = "Validation: Project name contains invalid characters";
  const std::string too_long = "Validation: Project name is too long (max 100 characters)";
  // Sixty 4-byte emoji take 240 bytes, so ab reaches 242 and abc 243. Sixty-four emoji stay under
  // 100 characters but take 256 bytes, and 22 é plus 66 three-byte characters make 44 + 198 = 242.
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"", empty},
      {"   ", empty},
      {"\t\n\u3000", empty},
      {" a", blank_ends},
      {"a ", blank_ends},
      {"a\u00A0", blank_ends},
      {"a/b", invalid},
      {"a\\b", invalid},
      {std::string("a\0b", 3), invalid},
      {"a:b", invalid},
      {"a*b", invalid},
      {"a?b", invalid},
      {"a\"b", invalid},
      {"a<b", invalid},
      {"a>b", invalid},
      {"a|b", invalid},
      {"a\tb", invalid},
      {"a\x01" "b", invalid},
      {"a\x1f" "b", invalid},
      {"CON", invalid},
      {"CON.", invalid},
      {"CON.json", invalid},
      {"con", invalid},
      {"Nul.txt", invalid},
      {"aux .json", invalid},
      {"COM1", invalid},
      {"lpt9.x.y", invalid},
      {"COM\u00B9", invalid},
      {"a\xC3", invalid},  // cut UTF-8
      // Windows keeps these in "{name}.json".
      {"Vol. 2.", "ok"},
      {"x.", "ok"},
      {".", "ok"},
      {"..", "ok"},
      {"a\x7f" "b", "ok"},
      {"a\u0085b", "ok"},
      {"a\u009Fb", "ok"},
      {"CONSOLE", "ok"},
      {"COM0", "ok"},
      {"COM10", "ok"},
      {"x.y", "ok"},
      {".hidden", "ok"},
      {"My Show 2024", "ok"},
      {"a b", "ok"},
      {repeat("a", 100), "ok"},
      {repeat("\u00E9", 100), "ok"},
      {repeat("\u00E9", 101), too_long},
      {repeat("a", 101), too_long},
      {repeat("a", 101) + ":", invalid},  // the character test comes first
      // "{name}.json.corrupt" must fit in the 255 bytes of a file name: 242 bytes of name at most.
      {repeat("\U0001F600", 64), too_long},
      {repeat("\U0001F600", 60) + "ab", "ok"},
      {repeat("\U0001F600", 60) + "abc", too_long},
      {repeat("\u00E9", 22) + repeat("\u4E00", 66), "ok"},         // 88 characters, 242 bytes
      {repeat("\u00E9", 22) + repeat("\u4E00", 66) + "a", too_long},  // 89 characters, 243 bytes
  };
  // Reserved device names are refused in any case, with any extension, or with a space before the
  // dot. COM0, COM10 and CONSOLE are allowed, while COM with a superscript one is refused.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(validate_project_name(c.name)), c.expected) << "name: " << c.name;
  }
}

TEST(ProjectName, EveryNamedPathGoesThroughTheNameTest) {
  testing::TempHome home;
  // A path-like name, a name with a colon and a name with a leading space each get the same
  // message validate_project_name gives.
  EXPECT_EQ(outcome(persistence::blocking::write_project_file(Project{.name = "../escape"})),
            "Validation: Project name contains invalid characters");
  EXPECT_EQ(persistence::blocking::read_project_file("a:b").error().display(),
            "Validation: Project name contains invalid characters");
  EXPECT_EQ(outcome(persistence::blocking::create_project_file(" x")),
            "Validation: Project name cannot have leading/trailing whitespace");
  // No Documents folder exists afterwards, so the name is checked before any folder is created.
  EXPECT_FALSE(std::filesystem::exists(home.home() / "Documents"));
}

}  // namespace
}  // namespace ovrel
