// Controls made, filled, kept in step and kept across a lost connection and a killed program, through the
// main window's cards, browser and effects panel as a user works them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "e2e/e2e_fixture.h"
#include "models/project.h"

namespace ovrel::testing {
namespace {

namespace bj = boost::json;

const std::string kCards =
    "[...document.querySelectorAll('[data-slot=control-card-wrapper]')].map((c) => c.getAttribute('data-control-id'))";
// Each target row of the open card: its state and its label.
const std::string kCardTargets =
    "[...document.querySelectorAll('[data-slot=control-card-wrapper] [role=listitem]')]"
    ".map((r) => r.getAttribute('data-status') + ' ' + r.innerText.trim())";
const std::string kCardStates =
    "[...document.querySelectorAll('[data-slot=control-card-wrapper] [role=listitem]')]"
    ".map((r) => r.getAttribute('data-status'))";
// Starts recording every state a card's target row takes, so a state shorter than a poll is still seen.
const std::string kRecordRowStates =
    "(() => { window.__rowStates = new Set(); const note = () => document.querySelectorAll("
    "'[data-slot=control-card-wrapper] [role=listitem]').forEach((r) => window.__rowStates.add(r.getAttribute('data-status')));"
    " new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true,"
    " attributeFilter: ['data-status'] }); return true; })()";
const std::string kRowStatesSeen = "[...window.__rowStates].sort()";
// What a command answers, asked beside the page's own calls; `pick` is an expression of its `value`.
std::string host_answer(const std::string& command, const std::string& pick) {
  return R"((() => new Promise((done, fail) => {
  const pageReceive = window.__ovrelReceive;
  window.__ovrelReceive = (text) => {
    const message = JSON.parse(text);
    if (message.kind !== 'reply' || message.pageLoadId !== 'e2e-probe') return pageReceive(text);
    window.__ovrelReceive = pageReceive;
    if (!message.ok) return fail(String(message.error));
    const value = message.value;
    done()" + pick + R"();
  };
  window.webkit.messageHandlers.ovrelHost.postMessage(JSON.stringify(
    { kind: 'invoke', command: ')" + command + R"(', args: {}, callId: 1, pageLoadId: 'e2e-probe' }));
}))())";
}
// What a command answers to a message written by hand, as {ok, value} or {ok, error}: the pages' own
// JSON.stringify never writes a number beyond a double's range, a hand-made message can.
std::string host_reply(const std::string& command, const std::string& args_text) {
  const std::string message = R"({"kind":"invoke","command":")" + command + R"(","args":)" + args_text +
                              R"(,"callId":1,"pageLoadId":"e2e-probe"})";
  return R"((() => new Promise((done) => {
  const pageReceive = window.__ovrelReceive;
  window.__ovrelReceive = (text) => {
    const message = JSON.parse(text);
    if (message.kind !== 'reply' || message.pageLoadId !== 'e2e-probe') return pageReceive(text);
    window.__ovrelReceive = pageReceive;
    done(message.ok ? { ok: true, value: message.value } : { ok: false, error: message.error });
  };
  window.webkit.messageHandlers.ovrelHost.postMessage()" + js_string(message) + R"();
}))())";
}
// "id targetCount" per Control, as the host's get_controls answers.
const std::string kHostControls = host_answer("get_controls", "value.map((c) => c.id + ' ' + c.targets.length)");
const std::string kNotices =
    "[...document.querySelectorAll('[data-sonner-toast]:not([data-removed=\"true\"])')]"
    ".map((t) => t.querySelector('[data-title]').innerText + ' | ' + t.querySelector('[data-description]').innerText)";
const std::string kCardBody = css("[data-slot=control-card-wrapper] [data-slot=collapsible-content]");
const std::string kCardHead = css("[data-slot=control-card-wrapper] [data-slot=collapsible-trigger]");

// Every row of the virtual browser, scrolled through: "kind:id" in the order drawn.
const std::string kBrowserKeys = R"((async () => {
  const list = document.querySelector('[aria-label=Composition] [data-slot=command-list]');
  const seen = new Map();
  const frame = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  for (let top = 0; ; top += Math.max(50, list.clientHeight / 2)) {
    list.scrollTop = top;
    await frame();
    for (const row of list.querySelectorAll('[role=option]')) {
      seen.set(row.getAttribute('data-value').split(':').slice(0, 2).join(':'), row.getBoundingClientRect().top + list.scrollTop);
    }
    if (top >= list.scrollHeight) break;
  }
  list.scrollTop = 0;
  await frame();
  return [...seen.entries()].sort((a, b) => a[1] - b[1]).map((e) => e[0]);
})())";

// The browser's row for "layer:123" and so on, scrolled to.
std::string browser_row(const std::string& key) {
  return "(async () => { const list = document.querySelector('[aria-label=Composition] [data-slot=command-list]');"
         " const find = () => [...list.querySelectorAll('[role=option]')].find((e) => e.getAttribute('data-value')"
         ".startsWith(" + js_string(key + ":") + "));"
         " for (let top = 0; !find() && top <= list.scrollHeight; top += 100) { list.scrollTop = top;"
         " await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); }"
         " return find(); })()";
}

std::string browser_row_text(const std::string& key) {
  return "(async () => (await " + browser_row(key) + ")?.innerText.trim())()";
}

std::string effect_item(const std::string& name) {
  return "[...document.querySelectorAll('[aria-label=Effects] [data-slot=command-item]')].find((e) => e.innerText.trim() === " +
         js_string(name) + ")";
}

std::string json_list(const std::vector<std::string>& items) {
  bj::array list;
  for (const auto& item : items) list.emplace_back(item);
  return bj::serialize(list);
}

bool is_effect_add(const RecordedRequest& r) { return r.method == "POST" && r.target.ends_with("/effects/video/add"); }
bool is_stamp(const RecordedRequest& r) {
  return r.method == "POST" && r.target.ends_with("/set-display-name") && r.body.find("[Ovrel:") != std::string::npos;
}

std::size_t count_requests(const FakeResolume& fake, bool (*match)(const RecordedRequest&)) {
  const auto all = fake.requests();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), match));
}

struct Target {
  std::string key;   // "group:N", as the browser's rows name it
  std::string path;  // the REST path of its effects
};

// The composition's groups, layers and loaded clips in the browser's order.
std::vector<Target> browser_targets(const bj::value& composition) {
  std::vector<Target> targets;
  for (const auto& group : composition.at("layergroups").as_array()) {
    const auto id = std::to_string(group.at("id").as_int64());
    targets.push_back({"group:" + id, "/composition/layergroups/by-id/" + id});
  }
  for (const auto& layer : composition.at("layers").as_array()) {
    const auto id = std::to_string(layer.at("id").as_int64());
    targets.push_back({"layer:" + id, "/composition/layers/by-id/" + id});
  }
  for (const auto& layer : composition.at("layers").as_array()) {
    for (const auto& clip : layer.at("clips").as_array()) {
      const bj::value* connected = clip.as_object().if_contains("connected");
      const bj::value* value = connected ? connected->as_object().if_contains("value") : nullptr;
      if (value == nullptr || !value->is_string() || value->as_string().empty() || value->as_string() == "Empty") continue;
      const auto id = std::to_string(clip.at("id").as_int64());
      targets.push_back({"clip:" + id, "/composition/clips/by-id/" + id});
    }
  }
  return targets;
}

// The stamped copy on a target: its first range parameter's id, by parameter name.
std::optional<std::pair<std::string, std::int64_t>> stamped_range(const FakeResolume& fake, const std::string& path,
                                                                  const std::string& wanted_name = {}) {
  auto effects = fake.effects_of(path);
  if (!effects || !effects->is_array()) return std::nullopt;
  for (const auto& effect : effects->as_array()) {
    const bj::value* display = effect.as_object().if_contains("display_name");
    if (display == nullptr || !display->is_string() || display->as_string().find("[Ovrel:") == bj::string::npos) continue;
    const bj::value* params = effect.as_object().if_contains("params");
    if (params == nullptr || !params->is_object()) continue;
    for (const auto& [name, parameter] : params->as_object()) {
      if (!parameter.is_object() || parameter.as_object().if_contains("valuetype") == nullptr) continue;
      if (parameter.at("valuetype") != "ParamRange") continue;
      if (!wanted_name.empty() && name != wanted_name) continue;
      return std::pair{std::string(name), parameter.at("id").as_int64()};
    }
  }
  return std::nullopt;
}

class Controls : public EndToEnd {
 protected:
  void start_connected() {
    ASSERT_NE(fake_.start(free_listen_port()), 0);
    write_config(fake_.ws_url());
    launch();
    ASSERT_NE(page(kMainPage), nullptr);
    ASSERT_TRUE(page_shows(kMainPage, "document.querySelector('[data-indicator]')?.title", "\"Connected\"", 20s));
    ASSERT_TRUE(page_shows(kMainPage, "document.querySelectorAll('[aria-label=Effects] [data-slot=command-item]').length > 0", "true"));
  }

  // Double-clicks the first effect of the catalogue and opens the card that appears.
  void make_control() {
    const std::string effect(fake_.effect_catalogue().at("video").as_array().at(0).at("name").as_string());
    ASSERT_TRUE(click(kMainPage, effect_item(effect), 2));
    ASSERT_TRUE(page_shows(kMainPage, kCards + ".length", "1"));
    ASSERT_TRUE(click(kMainPage, kCardHead));
    ASSERT_TRUE(page_shows(kMainPage, "!!" + kCardBody, "true"));
  }

  // Drags the browser's row onto the open card; the row shows pending while Resolume holds the add.
  void drop_linked(const Target& target, std::size_t rows_before) {
    fake_.hold_requests(is_effect_add);
    ASSERT_TRUE(drag(kMainPage, browser_row(target.key), kCardBody));
    ASSERT_TRUE(fake_.wait_for_request(is_effect_add));
    EXPECT_TRUE(page_shows(kMainPage, kCardStates + "[" + std::to_string(rows_before) + "]", "\"pending_add\""));
    fake_.release_held();
    EXPECT_TRUE(page_shows(kMainPage, kCardStates + ".every((s) => s === 'linked') && " + kCardStates + ".length",
                           std::to_string(rows_before + 1)));
  }

  std::optional<Project> saved_project() {
    auto text = read_file(home_.projects_dir() / "Default.json");
    auto project = parse_project_json(text);
    if (!project.ok()) return std::nullopt;
    return *project;
  }

  std::size_t saved_targets() {
    auto project = saved_project();
    return project && project->controls.size() == 1 ? project->controls[0].targets.size() : 0;
  }

  // One set per other copy, with the value, and none for the copy that moved.
  void expect_copies_follow(const std::vector<Target>& targets, double value) {
    auto source = stamped_range(fake_, targets[0].path);
    ASSERT_TRUE(source.has_value());
    std::vector<std::int64_t> others;
    for (std::size_t i = 1; i < targets.size(); ++i) {
      auto other = stamped_range(fake_, targets[i].path, source->first);
      ASSERT_TRUE(other.has_value()) << targets[i].key;
      others.push_back(other->second);
    }
    fake_.clear_records();
    ASSERT_TRUE(fake_.change_parameter(source->second, value));
    for (auto id : others) {
      auto set = fake_.wait_for_message(action_message("set", "/parameter/by-id/" + std::to_string(id)));
      ASSERT_TRUE(set.has_value()) << id;
      EXPECT_EQ(bj::parse(set->data).at("value"), bj::value(value)) << set->data;
    }
    // Everything the program sent by now has arrived: a page round trip after the others' sets.
    EXPECT_TRUE(page_shows(kMainPage, "1", "1"));
    std::size_t to_source = 0;
    for (const auto& m : fake_.messages()) {
      if (m.data.find("\"/parameter/by-id/" + std::to_string(source->second) + "\"") != std::string::npos &&
          m.data.find("\"set\"") != std::string::npos) {
        ++to_source;
      }
    }
    EXPECT_EQ(to_source, 0u);
    for (auto id : others) {
      std::size_t sets = 0;
      for (const auto& m : fake_.messages()) {
        if (action_message("set", "/parameter/by-id/" + std::to_string(id))(m)) ++sets;
      }
      EXPECT_EQ(sets, 1u) << id;
    }
  }
};

TEST_F(Controls, ACardLinksThreeTargetsThatFollowEachOtherAndSurviveALostConnection) {
  ASSERT_NO_FATAL_FAILURE(start_connected());

  // 1. Start: title, indicator, version; the effects are the catalogue; the browser is the composition.
  EXPECT_TRUE(wait_until([&] { return windows_named("^Ovrel - Default$").size() == 1; }));
  EXPECT_TRUE(page_shows(kMainPage, "document.querySelector('header').innerText.split(/\\s+/).includes('1.1.1')", "true"));
  std::vector<std::string> effects;
  const bj::value catalogue = fake_.effect_catalogue();
  for (const auto& effect : catalogue.at("video").as_array()) effects.emplace_back(effect.at("name").as_string());
  EXPECT_TRUE(page_shows(kMainPage,
                         "[...document.querySelectorAll('[aria-label=Effects] [data-slot=command-item]')].map((e) => e.innerText.trim())",
                         json_list(effects)));
  const auto targets = browser_targets(fake_.composition());
  std::vector<std::string> keys;
  for (const auto& t : targets) keys.push_back(t.key);
  EXPECT_TRUE(page_shows(kMainPage, kBrowserKeys, json_list(keys)));
  screenshot("started");

  // 2. A card from a double-click; a group, a layer and a clip dropped on it, each pending, then linked.
  ASSERT_NO_FATAL_FAILURE(make_control());
  screenshot("card-made");
  const auto group = *std::find_if(targets.begin(), targets.end(), [](const Target& t) { return t.key.starts_with("group:"); });
  const auto layer = *std::find_if(targets.begin(), targets.end(), [](const Target& t) { return t.key.starts_with("layer:"); });
  const auto clip = *std::find_if(targets.begin(), targets.end(), [](const Target& t) { return t.key.starts_with("clip:"); });
  const std::vector<Target> linked = {group, layer, clip};
  for (std::size_t i = 0; i < linked.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(drop_linked(linked[i], i));
    screenshot("dropped-" + linked[i].key.substr(0, linked[i].key.find(':')));
  }
  EXPECT_EQ(count_requests(fake_, is_effect_add), 3u);
  EXPECT_TRUE(wait_until([&] { return count_requests(fake_, is_stamp) >= 3; }));
  EXPECT_TRUE(wait_until([&] { return saved_targets() == 3; }));

  // 3. A copy moved in Resolume: the others follow, the card keeps three linked targets.
  ASSERT_NO_FATAL_FAILURE(expect_copies_follow(linked, 0.25));
  EXPECT_TRUE(page_shows(kMainPage, kCardStates, "[\"linked\",\"linked\",\"linked\"]"));
  // A layer renamed in Resolume: the browser and the card both show the new name.
  const std::string layer_id = layer.key.substr(layer.key.find(':') + 1);
  fake_.modify_composition([&](bj::value& composition) {
    for (auto& l : composition.as_object()["layers"].as_array()) {
      if (std::to_string(l.at("id").as_int64()) == layer_id) l.as_object()["name"].as_object()["value"] = "Renamed Layer";
    }
  });
  EXPECT_TRUE(page_shows(kMainPage, browser_row_text(layer.key), "\"Renamed Layer\""));
  EXPECT_TRUE(page_shows(kMainPage, kCardTargets + ".some((t) => t.endsWith('Renamed Layer'))", "true"));
  screenshot("renamed");

  // Resolume drops and refuses: the notice, the red indicator; it accepts again: all as before.
  const auto cards_before = page(kMainPage)->value(kCards);
  fake_.refuse_connections(true);
  fake_.drop_clients();
  EXPECT_TRUE(page_shows(kMainPage, kNotices,
                         "[\"Connection lost | Disconnected from Resolume. Check that the WebServer is running.\"]"));
  EXPECT_TRUE(page_shows(kMainPage, "document.querySelector('[data-indicator]').getAttribute('data-indicator')", "\"disconnected\""));
  screenshot("connection-lost");
  fake_.refuse_connections(false);
  EXPECT_TRUE(page_shows(kMainPage, "document.querySelector('[data-indicator]')?.title", "\"Connected\"", 40s));
  EXPECT_TRUE(page_shows(kMainPage, kNotices, "[]"));
  EXPECT_TRUE(page_shows(kMainPage, kCards, cards_before));
  EXPECT_TRUE(page_shows(kMainPage, kCardStates, "[\"linked\",\"linked\",\"linked\"]"));
  auto project = saved_project();
  ASSERT_TRUE(project.has_value());
  ASSERT_EQ(project->controls.size(), 1u);
  EXPECT_EQ("[\"" + project->controls[0].id + "\"]", cards_before);
  EXPECT_EQ(project->controls[0].targets.size(), 3u);
  EXPECT_EQ(page(kMainPage)->value(kHostControls), "[\"" + project->controls[0].id + " 3\"]");
  ASSERT_NO_FATAL_FAILURE(expect_copies_follow(linked, 0.75));
  screenshot("reconnected");
}

// A part of the card the list shows at `index`, counted from the top.
std::string nth_card(std::size_t index, const std::string& part) {
  return "document.querySelectorAll('[data-slot=control-card-wrapper]')[" + std::to_string(index) + "]?.querySelector(" +
         js_string(part) + ")";
}
const std::string kCardTitle = "[data-slot=control-card-header] > span";
const std::string kCardTrigger = "[data-slot=collapsible-trigger]";
const std::string kCardContent = "[data-slot=collapsible-content]";

TEST_F(Controls, EveryCardIsDrawnAndOpensAfterADragReloadsAndAPush) {
  ASSERT_NO_FATAL_FAILURE(start_connected());
  const std::vector<std::string> effects = {"Blur", "Colorize", "Mirror"};
  for (std::size_t i = 0; i < effects.size(); ++i) {
    ASSERT_TRUE(click(kMainPage, effect_item(effects[i]), 2));
    ASSERT_TRUE(page_shows(kMainPage, kCards + ".length", std::to_string(i + 1)));
  }
  bj::array made = bj::parse(page(kMainPage)->value(kCards)).as_array();
  ASSERT_EQ(made.size(), 3u);

  // The first card dropped on the third takes its place.
  ASSERT_TRUE(drag(kMainPage, nth_card(0, kCardTrigger), nth_card(2, kCardTrigger)));
  const std::string moved = bj::serialize(bj::array{made[1], made[2], made[0]});
  ASSERT_TRUE(page_shows(kMainPage, kCards, moved));
  screenshot("dragged");
  for (int reload = 1; reload <= 3; ++reload) {
    ASSERT_TRUE(page_shows(kMainPage, kWatchSpin, "true"));
    ASSERT_TRUE(click(kMainPage, css("header button[aria-label=Reload]")));
    ASSERT_TRUE(page_shows(kMainPage, kSpinDone, "true")) << "reload " << reload;
  }
  ASSERT_TRUE(page_shows(kMainPage, kWatchIndicator, "true"));
  fake_.push_composition();
  ASSERT_TRUE(page_shows(kMainPage, kReceived, "true")) << page(kMainPage)->value("window.__indicators");
  EXPECT_TRUE(page_shows(kMainPage, kCards, moved));
  screenshot("reloaded-and-pushed");

  // Each name is drawn: some pixel of the title's box differs from the card's own background, read just inside
  // the card's left edge, beside the chevron. All are looked at before any click redraws the list.
  for (std::size_t i = 0; i < made.size(); ++i) {
    std::string why;
    std::size_t differing = 0, seen = 0;
    std::uint32_t background = 0;
    const bool drawn = wait_until([&] {
      const auto title = screen_box(kMainPage, nth_card(i, kCardTitle), why, false);
      const auto head = screen_box(kMainPage, nth_card(i, kCardTrigger), why, false);
      if (!title || !head) return false;
      const auto edge = read_screen(ScreenBox{head->left + 2, std::floor(head->centre_y()), 1, 1});
      const auto pixels = read_screen(*title);
      if (!edge || !pixels) return false;
      background = edge->rgb[0];
      seen = pixels->rgb.size();
      differing = static_cast<std::size_t>(std::count_if(pixels->rgb.begin(), pixels->rgb.end(),
                                                         [&](std::uint32_t p) { return p != background; }));
      return differing > 0;
    }, 5s);
    EXPECT_TRUE(drawn) << "card " << i << ": " << differing << " of " << seen
                       << " title pixels differ from the card's background #" << std::hex << background << std::dec
                       << "; " << why;
  }
  // A real click at the middle of each header opens that card; the cards are in view as they are.
  for (std::size_t i = 0; i < made.size(); ++i) {
    ASSERT_TRUE(click(kMainPage, nth_card(i, kCardTrigger), 1, false));
    EXPECT_TRUE(page_shows(kMainPage, "!!" + nth_card(i, kCardContent), "true")) << "card " << i;
  }
  screenshot("all-opened");
}

TEST_F(Controls, ANumberBeyondADoublesRangeIsRefusedWhereReadAndPassedOverElsewhere) {
  ASSERT_NO_FATAL_FAILURE(start_connected());
  ASSERT_NO_FATAL_FAILURE(make_control());
  const std::string id = bj::parse(page(kMainPage)->value(kCards)).as_array().at(0).as_string().c_str();
  const std::string url = js_string(fake_.ws_url());
  const auto reply = [&](const std::string& command, const std::string& args) {
    return bj::parse(page(kMainPage)->value(host_reply(command, args)));
  };
  const auto refused = [](const std::string& text) { return bj::value{{"ok", false}, {"error", text}}; };
  const bj::value product = reply("check_connection", "{\"url\":" + url + "}");
  ASSERT_EQ(product.at("ok"), true) << product;
  struct Case {
    std::string command, args;
    bj::value expected;
  };
  const std::vector<Case> cases = {
      {"reorder_control", R"({"controlId":")" + id + R"(","newIndex":1e400})",
       refused("invalid args `newIndex` for command `reorder_control`: number out of range")},
      {"check_connection", "{\"x\":1e400,\"url\":" + url + "}", product},
      {"check_connection", "{\"x\":-1e400,\"url\":" + url + ",\"y\":[{\"z\":1e400}]}", product},
      {"add_target_to_control", R"({"controlId":")" + id + R"(","target":{"kind":"layer","resolume_id":1e400}})",
       refused("invalid args `target` for command `add_target_to_control`: number out of range")},
      {"add_target_to_control", R"({"controlId":")" + id + R"(","target":{"kind":"layer","resolume_id":-1e400}})",
       refused("invalid args `target` for command `add_target_to_control`: number out of range")},
  };
  for (const Case& c : cases) EXPECT_EQ(reply(c.command, c.args), c.expected) << c.command << " " << c.args;
  // Nothing was changed by the refused calls.
  EXPECT_EQ(page(kMainPage)->value(kHostControls), "[\"" + id + " 0\"]");
}

TEST_F(Controls, ARefusedDropVanishesQuietlyAndTheSameDropThenSucceedsOnce) {
  ASSERT_NO_FATAL_FAILURE(start_connected());
  ASSERT_NO_FATAL_FAILURE(make_control());
  const auto targets = browser_targets(fake_.composition());
  const auto layer = *std::find_if(targets.begin(), targets.end(), [](const Target& t) { return t.key.starts_with("layer:"); });

  // Resolume answers 412 to everything for a while: the row stays pending through the retries, then goes.
  fake_.fail_next(30, 412, "the composition is locked");
  ASSERT_TRUE(page_shows(kMainPage, kRecordRowStates, "true"));
  ASSERT_TRUE(drag(kMainPage, browser_row(layer.key), kCardBody));
  EXPECT_TRUE(page_shows(kMainPage, kRowStatesSeen + ".includes('pending_add')", "true"));
  screenshot("pending-through-retries");
  EXPECT_TRUE(page_shows(kMainPage, kCardStates, "[]", 30s));
  // The refusal goes to the console; the user sees the row vanish and no notice.
  const auto refusal = [&] {
    const auto lines = page(kMainPage)->console_lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("Failed to add target to control:") != std::string::npos &&
             line.find("the composition is locked") != std::string::npos;
    });
  };
  EXPECT_TRUE(wait_until([&] { return refusal() == 1; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(page(kMainPage)->value(kNotices), "[]");
  auto effects = fake_.effects_of(layer.path);
  ASSERT_TRUE(effects.has_value());
  EXPECT_EQ(bj::serialize(*effects).find("[Ovrel:"), std::string::npos);
  screenshot("refused");

  fake_.clear_failures();
  fake_.clear_records();
  ASSERT_TRUE(drag(kMainPage, browser_row(layer.key), kCardBody));
  EXPECT_TRUE(page_shows(kMainPage, kCardStates, "[\"linked\"]"));
  EXPECT_EQ(count_requests(fake_, is_effect_add), 1u);
  screenshot("then-linked");
}

// Starts recording every list of target rows the open card shows, and what each Control event and answer
// the page receives carries ("control-updated 2", "list answer 1": targets per Control).
const std::string kRecordCardLists = R"((() => {
  window.__cardLists = [];
  window.__received = [];
  const rows = () => [...document.querySelectorAll('[data-slot=control-card-wrapper] [role=listitem]')]
    .map((r) => r.getAttribute('data-status') + ' ' + r.innerText.trim());
  const note = () => {
    const now = rows();
    if (JSON.stringify(window.__cardLists.at(-1)) !== JSON.stringify(now)) window.__cardLists.push(now);
  };
  new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true,
    attributes: true, attributeFilter: ['data-status'] });
  note();
  const isControl = (v) => v !== null && typeof v === 'object' && Array.isArray(v.targets);
  const counts = (v) => (Array.isArray(v) ? v : [v]).map((c) => c.targets.length).join(',');
  const pageReceive = window.__ovrelReceive;
  window.__ovrelReceive = (text) => {
    const m = JSON.parse(text);
    const value = m.kind === 'event' ? m.payload : m.value;
    const list = Array.isArray(value) && value.length > 0 && value.every(isControl);
    if (list || isControl(value)) {
      window.__received.push((m.kind === 'event' ? m.event.replace('ovrel:', '') : list ? 'list answer' : 'answer') + ' ' + counts(value));
    }
    return pageReceive(text);
  };
  return true;
})())";

// Reload pressed while Resolume stalls a drop onto the card: the drop's events reach the page before the
// Reload's answer, which was read before the drop. The card never goes back to a list older than one it showed.
TEST_F(Controls, AReloadAnsweredAfterADropsEventsNeverTakesTheCardBack) {
  ASSERT_NO_FATAL_FAILURE(start_connected());
  ASSERT_NO_FATAL_FAILURE(make_control());
  const auto targets = browser_targets(fake_.composition());
  std::vector<Target> layers;
  std::copy_if(targets.begin(), targets.end(), std::back_inserter(layers), [](const Target& t) { return t.key.starts_with("layer:"); });
  ASSERT_GE(layers.size(), 2u);
  ASSERT_NO_FATAL_FAILURE(drop_linked(layers[0], 0));
  ASSERT_TRUE(page_shows(kMainPage, kRecordCardLists, "true"));

  // The drop is held at its last call to Resolume, the stamp, and Reload at its first, the read of the
  // composition; both are answered in that order, so the drop's change waits for Reload to end.
  const auto composition_read = request_to("GET", "/api/v1/composition");
  fake_.hold_requests([composition_read](const RecordedRequest& r) { return is_stamp(r) || composition_read(r); });
  ASSERT_TRUE(drag(kMainPage, browser_row(layers[1].key), kCardBody));
  ASSERT_TRUE(page_shows(kMainPage, kCardStates, "[\"linked\",\"pending_add\"]"));
  ASSERT_TRUE(fake_.wait_for_request(is_stamp));
  ASSERT_TRUE(page_shows(kMainPage, kWatchSpin, "true"));
  ASSERT_TRUE(click(kMainPage, css("header button[aria-label=Reload]")));
  ASSERT_TRUE(fake_.wait_for_request(composition_read));
  screenshot("drop-and-reload-held");
  fake_.hold_requests({});
  fake_.release_held();

  ASSERT_TRUE(page_shows(kMainPage, kSpinDone, "true"));
  EXPECT_TRUE(page_shows(kMainPage, kCardStates, "[\"linked\",\"linked\"]"));
  EXPECT_EQ(page(kMainPage)->value(kHostControls), page(kMainPage)->value(kCards + ".map((id) => id + ' 2')"));
  // The case was made: Reload's answer, read before the drop's change, came after the drop's event.
  const std::string received = page(kMainPage)->value("window.__received");
  const bj::array order = bj::parse(received).as_array();
  const auto at = [&](const char* entry) {
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), bj::value(entry)) - order.begin());
  };
  ASSERT_TRUE(at("list answer 1") < order.size() && at("control-updated 2") < at("list answer 1")) << received;
  // Nothing was taken off the card, so a list with fewer rows than one shown before it is an older one.
  const bj::array lists = bj::parse(page(kMainPage)->value("window.__cardLists")).as_array();
  std::size_t most = 0;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    EXPECT_GE(lists[i].as_array().size(), most) << "list " << i << " of " << bj::serialize(lists) << "; received " << received;
    most = std::max<std::size_t>(most, lists[i].as_array().size());
  }
  screenshot("reloaded-after-drop");
}

TEST_F(Controls, AKilledProgramComesBackWithTheSameControls) {
  ASSERT_NO_FATAL_FAILURE(start_connected());
  ASSERT_NO_FATAL_FAILURE(make_control());
  const auto targets = browser_targets(fake_.composition());
  const auto layer = *std::find_if(targets.begin(), targets.end(), [](const Target& t) { return t.key.starts_with("layer:"); });
  ASSERT_NO_FATAL_FAILURE(drop_linked(layer, 0));
  const auto cards = page(kMainPage)->value(kCards);
  // Killed once the drop has reached the disk: no exit path runs.
  ASSERT_TRUE(wait_until([&] { return saved_targets() == 1; }));
  ASSERT_NO_FATAL_FAILURE(kill_program());
  launch();
  ASSERT_NE(page(kMainPage), nullptr);
  EXPECT_TRUE(page_shows(kMainPage, kCards, cards));
  ASSERT_TRUE(click(kMainPage, kCardHead));
  EXPECT_TRUE(page_shows(kMainPage, kCardStates, "[\"linked\"]"));
  screenshot("restarted");
}

TEST_F(Controls, HostileNamesStayTextAndThumbnailsComeThroughTheirScheme) {
  // A 1×1 PNG.
  const std::string pixel(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00"
      "\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0b\x49\x44\x41\x54\x78\x9c\x63\x60\x00\x02\x00\x00\x05\x00\x01\x7a\x5e"
      "\xab\x3f\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
      68);
  const std::vector<std::string> hostile = {
      "<img src=x onerror=\"window.__hit=1\">", "\"quoted' </script><script>window.__hit=2</script>", std::string(300, 'W')};
  ASSERT_NE(fake_.start(free_listen_port()), 0);
  fake_.set_thumbnail(pixel);
  std::string clip_key;
  std::string thumbnail_path;
  fake_.modify_composition(
      [&](bj::value& composition) {
        auto& layers = composition.as_object()["layers"].as_array();
        for (std::size_t i = 0; i < layers.size() && i < hostile.size(); ++i) {
          layers[i].as_object()["name"].as_object()["value"] = hostile[i];
        }
        // The first loaded clip, with the thumbnail record the fake sends as Resolume does.
        for (auto& layer : layers) {
          for (auto& clip : layer.as_object()["clips"].as_array()) {
            const auto& state = clip.at("connected").at("value");
            if (!clip_key.empty() || !state.is_string() || state.as_string().empty() || state.as_string() == "Empty") continue;
            clip_key = "clip:" + std::to_string(clip.at("id").as_int64());
            thumbnail_path = std::string(clip.at("thumbnail").at("path").as_string());
          }
        }
      },
      false);
  ASSERT_FALSE(clip_key.empty());
  ASSERT_TRUE(thumbnail_path.starts_with("/api/v1/")) << thumbnail_path;
  write_config(fake_.ws_url());
  launch();
  ASSERT_NE(page(kMainPage), nullptr);
  const auto layers = fake_.composition().at("layers").as_array();
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    const std::string key = "layer:" + std::to_string(layers[i].at("id").as_int64());
    EXPECT_TRUE(page_shows(kMainPage, browser_row_text(key), js_string(hostile[i])));
  }
  EXPECT_TRUE(page_shows(kMainPage, "window.__hit", "undefined"));
  const std::string thumb = "(async () => (await " + browser_row(clip_key) + ")?.querySelector('img[data-slot=clip-thumb]'))()";
  EXPECT_TRUE(page_shows(kMainPage, "(async () => { const i = await " + thumb + "; return i && i.complete && i.naturalWidth; })()", "1"));
  EXPECT_TRUE(page_shows(kMainPage, "(async () => (await " + thumb + ").src.split('/').slice(0, 4).join('/'))()",
                         js_string("ovrel-thumb://localhost/clip")));
  // The path reaches the page as Resolume sent it, and the picture is asked for where it says.
  const std::string clip_id = clip_key.substr(clip_key.find(':') + 1);
  EXPECT_TRUE(page_shows(kMainPage,
                         host_answer("get_composition_tree",
                                     "value.layers.flatMap((l) => l.clips).find((c) => c.id === " + clip_id + ").thumbnail_path"),
                         js_string(thumbnail_path)));
  EXPECT_TRUE(fake_.wait_for_request(request_to("GET", thumbnail_path)));
  screenshot("hostile-names-and-thumbnail");
}

}  // namespace
}  // namespace ovrel::testing
