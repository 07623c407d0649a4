#include <gtest/gtest.h>

#include "app/page_assets.h"
#include "shell/menu_model.h"
#include "shell/page_script.h"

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
      {"line\nbreak\ttab\x01", R"("line\nbreak\ttab\u0001")"},
      {"</script><b>", R"("<\/script><b>")"},
      {"\xE2\x80\xA8 and \xE2\x80\xA9", R"("\u2028 and \u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\x9B", "\"caf\xC3\xA9 \xF0\x9F\x8E\x9B\""},
      {"bad \xFF byte", R"("bad \ufffd byte")"},
      {"cut \xE2\x80", R"("cut \ufffd\ufffd")"},
      {"surrogate \xED\xA0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(js_string_literal(c.text), c.literal) << c.text;
}

TEST(PageScript, AnEventBecomesACallOfTheReceiveFunction) {
  EXPECT_EQ(receive_script(event_message("ovrel:toggle-effects", "false")),
            R"(window.__ovrelReceive("{\"kind\":\"event\",\"event\":\"ovrel:toggle-effects\",\"payload\":false}"))");
}

TEST(PageAssets, ServesThePagesAndRefusesTheRest) {
  struct Case {
    std::string method;
    std::string uri;
    unsigned status;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"GET", "ovrel://localhost/index.html", 200, "text/html; charset=utf-8"},
      {"GET", "ovrel://localhost/settings.html?x=1#top", 200, "text/html; charset=utf-8"},
      {"HEAD", "ovrel://localhost/placeholder.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "ovrel://localhost/Index.html", 404, ""},
      {"GET", "ovrel://localhost/", 404, ""},
      {"POST", "ovrel://localhost/index.html", 405, ""},
  };
  for (const auto& c : cases) {
    SchemeResponse response = serve_page_asset(SchemeRequest{c.method, c.uri});
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.uri;
    std::string type;
    bool has_policy = false;
    for (const auto& [name, value] : response.headers) {
      if (name == "Content-Type") type = value;
      if (name == "Content-Security-Policy") has_policy = true;
    }
    EXPECT_EQ(type, c.type) << c.uri;
    EXPECT_EQ(has_policy, c.status == 200) << c.uri;
    EXPECT_EQ(response.body.empty(), c.status != 200 || c.method == "HEAD") << c.uri;
  }
}

TEST(MenuModel, OpenRecentListsTheNamesOrSaysThereAreNone) {
  const MenuModel empty = build_app_menu({}, true, true);
  const MenuEntry* placeholder = find_menu_entry(empty, kRecentPlaceholderId);
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(placeholder->label, "No Recent Projects");
  EXPECT_FALSE(placeholder->enabled);

  const MenuModel listed = build_app_menu({"save_as", "Rock & Roll"}, true, true);
  EXPECT_EQ(find_menu_entry(listed, kRecentPlaceholderId), nullptr);
  const MenuEntry* first = find_menu_entry(listed, "recent:save_as");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->label, "save_as");
  EXPECT_EQ(find_menu_entry(listed, "recent:Rock & Roll")->label, "Rock & Roll");
  EXPECT_EQ(find_menu_entry(listed, kSaveAsId)->label, "Save As...");
}

TEST(MenuModel, ChecksFollowTheFlags) {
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
