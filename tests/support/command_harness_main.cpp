// The command harness: the core started as the headless run starts it, driven by command lines on standard
// input ("name {json}", the arguments optional), with every event and answer printed to standard output as
// one JSON line each, in the order they left for the pages. A test tool, not a feature of the product.
//
//   build/tests/command_harness [--no-auto-connect] < commands.txt
//
//   {"event":"ovrel:connection-changed","payload":{"status":"connecting"}}
//   {"answer":1,"command":"get_connection_status","ok":true,"result":"connected"}
//   {"answer":2,"command":"connect","ok":false,"error":"Connection: Already connected or connecting"}
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "base/paths.h"
#include "json/writer.h"
#include "logging/logger.h"
#include "storage/persistence_files.h"
#include "support/command_harness.h"

namespace {

using ovrel::Outbox;

std::string delivery_line(const Outbox::Delivery& d) {
  std::string line;
  if (d.kind == Outbox::Delivery::Kind::Event) {
    line = "{\"event\":";
    ovrel::json::append_quoted(line, d.name);
    line += ",\"payload\":" + d.payload_json + "}";
    return line;
  }
  line = "{\"answer\":" + std::to_string(d.call_id) + ",\"command\":";
  ovrel::json::append_quoted(line, d.name);
  line += d.ok ? ",\"ok\":true,\"result\":" : ",\"ok\":false,\"error\":";
  line += d.payload_json + "}";
  return line;
}

std::string error_line(std::string_view text) {
  std::string line = "{\"harness_error\":";
  ovrel::json::append_quoted(line, text);
  return line + "}";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ovrel;
  bool auto_connect = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-auto-connect") == 0) {
      auto_connect = false;
    } else {
      std::fprintf(stderr, "usage: %s [--no-auto-connect] < commands\n", argv[0]);
      return 2;
    }
  }

  Result<std::filesystem::path> logs = AppError::io("Could not determine Documents directory");
  if (auto data = persistence::data_dir(); data.ok()) logs = *data / "logs";
  auto guard = log::init_logging_or_report(logs);
  log::log_session_banner();

  testing::CommandHarness harness;
  std::mutex out_mutex;
  harness.outbox().on_delivery([&out_mutex](const Outbox::Delivery& d) {
    std::lock_guard lock(out_mutex);
    std::cout << delivery_line(d) << '\n' << std::flush;
  });
  runtime::TaskHandle<void> connecting;
  if (auto_connect) connecting = harness.start_auto_connect();

  std::vector<std::uint64_t> calls;
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') continue;
    const std::size_t name_end = line.find_first_of(" \t\r", start);
    const std::string name = line.substr(start, name_end == std::string::npos ? std::string::npos : name_end - start);
    std::string args = name_end == std::string::npos ? std::string() : line.substr(name_end);
    if (args.find_first_not_of(" \t\r") == std::string::npos) args = "{}";
    boost::system::error_code ec;
    (void)boost::json::parse(args, ec);
    if (ec) {
      std::lock_guard lock(out_mutex);
      std::cout << error_line("arguments of " + name + " are not JSON: " + ec.message()) << '\n' << std::flush;
      continue;
    }
    calls.push_back(harness.send(name, args));
  }
  for (std::uint64_t id : calls) (void)harness.wait_answer(id);
  if (connecting.valid()) (void)harness.run(connecting.join());
  return 0;
}
