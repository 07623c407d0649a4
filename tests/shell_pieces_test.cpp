/*
 * Tests two shell pieces. js_string_literal turns text into a single quoted JavaScript string for
 * the page. build_app_menu and find_menu_entry lay out the recent-projects list and the check
 * items of the app menu.
 */
#include <gtest/gtest.h>

#include "app/bridge/receive_script.h"
#include "shell/menu_model.h"

namespace ovrel::shell {
namespace {

TEST(PageScript, DataReachesThePageAsOneStringLiteral) {
  struct Case {
    std::string text;
    std::string literal;
  };
  const std::vector<Case> cases = {
      {R"({"a":"b"})", R"("{\"a\":\"b\"}")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\ttab\x01", R"("line\u000abreak\u0009tab\u0001")"},
      {"</script><b>", R"("\u003c/script>\u003cb>")"},
      {"\xE2\x80\xA8 and \xE2\x80\xA9", R"("\u2028 and \u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\x9B", "\"caf\xC3\xA9 \xF0\x9F\x8E\x9B\""},
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
      {"cut \xE2\x80", "\"cut \xEF\xBF\xBD\""},
      {"surrogate \xED\xA0\x80", "\"surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::js_string_literal(c.text), c.literal) << c.text;
}

TEST(MenuModel, OpenRecentListsTheNamesOrSaysThereAreNone) {
  const MenuModel empty = build_app_menu({}, true, true);
  const MenuEntry* placeholder = find_menu_entry(empty, kRecentPlaceholderId);
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(placeholder->label, "No Recent Projects");
  EXPECT_FALSE(placeholder->enabled);

  // Names go verbatim into "recent:" ids and into labels, '&' included. The placeholder disappears
  // once any name is listed.
  const MenuModel listed = build_app_menu({"save_as", "Rock & Roll"}, true, true);
  EXPECT_EQ(find_menu_entry(listed, kRecentPlaceholderId), nullptr);
  const MenuEntry* first = find_menu_entry(listed, "recent:save_as");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->label, "save_as");
  EXPECT_EQ(find_menu_entry(listed, "recent:Rock & Roll")->label, "Rock & Roll");
  EXPECT_EQ(find_menu_entry(listed, kSaveAsId)->label, "Save As...");
}

TEST(MenuModel, ChecksFollowTheFlags) {
  // Covers all four flag pairs: each check mark follows its own flag regardless of the other.
  for (bool effects : {false, true}) {
    for (bool targets : {false, true}) {
      const MenuModel model = build_app_menu({}, effects, targets);
      EXPECT_EQ(find_menu_entry(model, kShowEffectsId)->checked, effects);
      EXPECT_EQ(find_menu_entry(model, kShowTargetsId)->checked, targets);
    }
  }
}

}  // namespace
}  // namespace ovrel::shell
