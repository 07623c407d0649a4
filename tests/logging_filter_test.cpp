/*
 * Tests the log filter that decides which events reach the output by target and level, from an
 * environment-style value and from parsed directives. A table of filter values runs one fixed set
 * of probe events through LogCapture. It compares the surviving message texts as a set and checks
 * each line's shape with a regex. Further tests cover longest-prefix target matching, rejection of
 * malformed directives, field expressions skipped on dropped calls, a default logger setup that
 * enables nothing, and span prefixes that appear only when the filter admits the spans.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "support/log_capture.h"

namespace ovrel {
namespace {

using log::Level;
using testing::LogCapture;

// One event per (target, level) that the program and a library would emit.
void emit_probe_events() {
  OVREL_LOG_INFO("ovrel", "start");
  OVREL_LOG_DEBUG("ovrel::menu", "menu: debug");
  OVREL_LOG_DEBUG("ovrel::persistence", "persistence: debug");
  OVREL_LOG_WARN("ovrel::persistence", "persistence: warn");
  OVREL_LOG_INFO("ovrel::session", "banner");
  OVREL_LOG_ERROR("ovrel::services::state_worker", "state_worker: error");
  OVREL_LOG_INFO("wx", "library info");
  OVREL_LOG_DEBUG("wx", "library debug");
  OVREL_LOG_TRACE("ovrel::menu", "menu: trace");
}

// Strips timestamp, level and target from each line. The search starts at 26, the space after the
// 20-character timestamp, a space and the five-character level column, so the first ": " found
// ends the target. For example "…Z DEBUG ovrel::menu: menu: debug" yields "menu: debug", because
// "::" in the target never matches. The set ignores order and duplicates.
std::set<std::string> messages(const std::vector<std::string>& lines) {
  std::set<std::string> found;
  for (const auto& line : lines) {
    auto target_end = line.find(": ", 26);
    found.insert(line.substr(target_end + 2));
  }
  return found;
}

// One table row, where name doubles as the generated test name.
struct FilterCase {
  const char* name;
  const char* value;  // nullptr: OVREL_LOG unset
  std::set<std::string> expected;
};

// Lets gtest print a case by its name rather than dumping a value that may be null or not UTF-8.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

// The info-level default, which keeps every probe event at INFO or above from both ovrel and wx
// targets. The unset case and every invalid value fall back to it.
const std::set<std::string> kInfoDefault = {"start", "persistence: warn", "banner", "state_worker: error",
                                            "library info"};

class OvrelLogTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(OvrelLogTable, KeepsExactlyTheExpectedLines) {
  const auto& c = GetParam();
  // from_env_value takes the raw variable, with nullptr meaning unset.
  LogCapture capture(log::LogFilter::from_env_value(c.value));
  emit_probe_events();
  auto lines = capture.lines();
  EXPECT_EQ(messages(lines), c.expected);

  // UTC whole-second timestamp, the level right-aligned in five columns, then target and message.
  static const std::regex kLine(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z (ERROR| WARN| INFO|DEBUG|TRACE) [A-Za-z_:]+: [^\n]*$)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
}

// An empty value or one of only commas enables nothing, unlike an unset variable. The value
// "ovrel=debug" keeps ovrel targets at debug, drops menu trace, and drops wx entirely. In
// "debug,ovrel::persistence=error" the longer target raises persistence to error, dropping both
// persistence lines while wx debug survives.
INSTANTIATE_TEST_SUITE_P(
    Values, OvrelLogTable,
    ::testing::Values(
        FilterCase{"unset", nullptr, kInfoDefault},
        FilterCase{"empty", "", {}},
        FilterCase{"only_separator", ",", {}},
        FilterCase{"only_separators", ",,,", {}},
        FilterCase{"ovrel_debug",
                   "ovrel=debug",
                   {"start", "menu: debug", "persistence: debug", "persistence: warn", "banner",
                    "state_worker: error"}},
        FilterCase{"unknown_level_falls_back_to_info", "ovrel=loud", kInfoDefault},
        FilterCase{"one_bad_directive_discards_all", "ovrel=debug,wx[", kInfoDefault},
        FilterCase{"not_utf8_falls_back_to_info", "ovrel=debug\xff", kInfoDefault},
        FilterCase{"warn_and_menu_debug",
                   "warn,ovrel::menu=debug",
                   {"menu: debug", "persistence: warn", "state_worker: error"}},
        FilterCase{"target_without_level_lets_all_through", "ovrel::menu", {"menu: debug", "menu: trace"}},
        FilterCase{"later_duplicate_wins", "ovrel=debug,ovrel=error", {"state_worker: error"}},
        FilterCase{"upper_case_level", "WARN", {"persistence: warn", "state_worker: error"}},
        FilterCase{"off", "off", {}},
        FilterCase{"more_specific_target_can_lower",
                   "debug,ovrel::persistence=error",
                   {"start", "menu: debug", "banner", "state_worker: error", "library info", "library debug"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ovrel::resolume::connection takes debug from its prefix, ovrel::resolume::rest takes warn from
// the longer match, and ovrel::menu matches no target so the bare "error" applies.
TEST(LogFilter, TargetPrefixIsTextualAndTheLongestMatchDecides) {
  auto filter = log::LogFilter::parse("ovrel::resolume=debug,ovrel::resolume::rest=warn,error");
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->enabled(Level::Debug, "ovrel::resolume::connection"));
  EXPECT_FALSE(filter->enabled(Level::Info, "ovrel::resolume::rest"));
  EXPECT_TRUE(filter->enabled(Level::Warn, "ovrel::resolume::rest"));
  EXPECT_FALSE(filter->enabled(Level::Warn, "ovrel::menu"));
  EXPECT_TRUE(filter->enabled(Level::Error, "ovrel::menu"));
}

TEST(LogFilter, RejectsMalformedDirectives) {
  // Cases with a missing target, a doubled '=', a space, an unclosed or trailing bracket, and a
  // numeric level.
  for (const char* bad : {"=debug", "ovrel==debug", "ovrel debug", "[span", "a[b]c", "ovrel=6"}) {
    EXPECT_FALSE(log::LogFilter::parse(bad)) << bad;
  }
  // An empty level lets everything of the target through.
  auto empty_level = log::LogFilter::parse("ovrel=");
  ASSERT_TRUE(empty_level);
  EXPECT_TRUE(empty_level->enabled(Level::Trace, "ovrel"));
  // A comma inside a quoted span field does not split directives.
  EXPECT_TRUE(log::LogFilter::parse("ovrel[propagate_parameter{control_id=\"a,b\"}]=trace"));
}

TEST(LogFilter, DroppedCallEvaluatesNoField) {
  LogCapture capture("info");
  int evaluated = 0;
  auto expensive = [&] {
    ++evaluated;
    return std::string("x");
  };
  // Debug is below the info filter, so the macro must not evaluate the field expression and the
  // lambda's counter stays 0.
  OVREL_LOG_DEBUG("ovrel::menu", "menu: never", ("value", expensive()));
  EXPECT_EQ(evaluated, 0);
  OVREL_LOG_INFO("ovrel::menu", "menu: kept", ("value", expensive()));
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(LogFilter, NothingInstalledLogsNothing) {
  // A default LoggerSetup enables even Error nowhere. Restoring the returned previous logger keeps
  // later tests unaffected.
  auto previous = log::install_logger(log::LoggerSetup{});
  EXPECT_FALSE(log::enabled(Level::Error, "ovrel"));
  log::restore_logger(previous);
}

// The parameter service's two DEBUG spans.
void log_inside_parameter_spans() {
  const char* target = "ovrel::services::parameter_service";
  // The enter() guards live to the end of the function, so both log calls run inside the outer
  // span and then the inner one.
  auto propagate = OVREL_SPAN(Level::Debug, target, "propagate_parameter", ("control_id", "c1"),
                              ("param", "Opacity"), ("source_id", 42));
  auto entered_outer = propagate.enter();
  auto apply = OVREL_SPAN(Level::Debug, target, "apply_parameter_changes", ("pairs", 3));
  auto entered_inner = apply.enter();
  OVREL_LOG_DEBUG(target, "propagate: inner debug", ("value", 0.5));
  OVREL_LOG_WARN(target, "propagate: inner warn");
}

TEST(Spans, PrefixOnlyWhenTheFilterLetsTheSpansThrough) {
  struct Case {
    const char* filter;
    std::vector<std::string> expected;
  };
  // Outer span with space-separated fields in braces, then ":" and the inner span, then ": "
  // before the target.
  const std::string prefix =
      "propagate_parameter{control_id=c1 param=Opacity source_id=42}:apply_parameter_changes{pairs=3}: ";
  // Under "info" the DEBUG spans are off, so the warn line carries no prefix. Enabling
  // [propagate_parameter] shows only that span. The filter {param=Scale} fails against Opacity,
  // leaving plain info.
  const Case cases[] = {
      {"ovrel=debug",
       {"DEBUG " + prefix + "ovrel::services::parameter_service: propagate: inner debug value=0.5",
        " WARN " + prefix + "ovrel::services::parameter_service: propagate: inner warn"}},
      {"info", {" WARN ovrel::services::parameter_service: propagate: inner warn"}},
      {"info,[propagate_parameter]=debug",
       {"DEBUG propagate_parameter{control_id=c1 param=Opacity source_id=42}: "
        "ovrel::services::parameter_service: propagate: inner debug value=0.5",
        " WARN propagate_parameter{control_id=c1 param=Opacity source_id=42}: "
        "ovrel::services::parameter_service: propagate: inner warn"}},
      {"info,[propagate_parameter{param=Scale}]=debug",
       {" WARN ovrel::services::parameter_service: propagate: inner warn"}},
  };
  for (const auto& c : cases) {
    LogCapture capture(c.filter);
    log_inside_parameter_spans();
    // Logged after the guards are gone, so it proves that no span prefix lingers.
    OVREL_LOG_WARN("ovrel", "after");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), c.expected.size() + 1) << c.filter;
    // Dropping 21 characters removes the timestamp and its space, keeping the level column.
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(lines[i].substr(21), c.expected[i]) << c.filter;
    EXPECT_EQ(lines.back().substr(21), " WARN ovrel: after") << c.filter;
  }
}

}  // namespace
}  // namespace ovrel
