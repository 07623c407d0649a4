// Feeds arbitrary bytes to every reader of the program's own records and to the generic value reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"
#include "models/control.h"
#include "models/project.h"

// The app config, control target and adopt readers only have to return without crashing. A project
// that parses must print and parse back equal. A generic value that reads to the end must read
// back from its compact form. skip_value gets its own reader on the same text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto p = ovrel::parse_project_json(text); p.ok()) {
    auto written = ovrel::project_to_pretty_json(*p);
    auto again = ovrel::parse_project_json(*written);
    if (!again.ok() || !(*again == *p)) __builtin_trap();
  }
  (void)ovrel::parse_app_config_json(text);
  (void)ovrel::parse_control_target_input_json(text);
  (void)ovrel::parse_adopt_input_json(text);
  ovrel::json::Reader r(text);
  boost::json::value v;
  if (r.read_value(v) && r.finish()) {
    std::string compact = ovrel::json::to_compact(v);
    ovrel::json::Reader back(compact);
    boost::json::value w;
    if (!back.read_value(w) || !back.finish()) __builtin_trap();
  }
  ovrel::json::Reader skip(text);
  (void)skip.skip_value();
  return 0;
}
