#pragma once

// The real program under the benches: started against the fake Resolume in a home of its own, its page
// reached through WebKit's remote inspector, and what it and its web process cost read from /proc.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "models/project.h"
#include "support/child_process.h"
#include "support/fake_resolume.h"
#include "support/service_fixture.h"
#include "support/temp_home.h"
#include "support/web_inspector.h"

namespace ovrel::bench {

namespace fs = std::filesystem;

inline std::uint16_t free_port(std::uint16_t from) {
  // Below the ephemeral range, as the end-to-end tests do.
  for (std::uint16_t port = from; port < 32000; ++port) {
    testing::FakeResolume probe;
    if (probe.start(port) == port) return port;
  }
  return 0;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The fields of a /proc stat line after the command's closing parenthesis (state is field 0).
inline std::optional<std::string> stat_fields(const fs::path& stat) {
  const std::string text = read_text(stat);
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
  return text.substr(close + 2);
}

inline std::optional<pid_t> web_process_of(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_text(entry.path() / "comm").rfind("WebKitWebProces", 0) != 0) continue;
    const auto fields = stat_fields(entry.path() / "stat");
    char state = 0;
    int ppid = 0;
    if (fields && std::sscanf(fields->c_str(), "%c %d", &state, &ppid) == 2 && ppid == parent) return std::stoi(name);
  }
  return std::nullopt;
}

// VmRSS and VmHWM of a process in MB.
inline std::pair<double, double> memory_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  double rss = 0, hwm = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) rss = std::stod(line.substr(6)) / 1024.0;
    if (line.starts_with("VmHWM:")) hwm = std::stod(line.substr(6)) / 1024.0;
  }
  return {rss, hwm};
}

// User plus system time of a stat line, in milliseconds.
inline double cpu_ms_of_stat(const fs::path& stat) {
  const auto fields = stat_fields(stat);
  if (!fields) return 0;
  unsigned long long utime = 0, stime = 0;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
  if (std::sscanf(fields->c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A process's CPU so far, its ended threads included.
inline double process_cpu_ms(pid_t pid) { return cpu_ms_of_stat("/proc/" + std::to_string(pid) + "/stat"); }

// A process's minor page faults so far: each is a page of fresh memory touched for the first time.
inline double process_page_faults(pid_t pid) {
  const auto fields = stat_fields("/proc/" + std::to_string(pid) + "/stat");
  unsigned long long faults = 0;
  if (!fields || std::sscanf(fields->c_str(), "%*c %*d %*d %*d %*d %*d %*u %llu", &faults) != 1) return 0;
  return static_cast<double>(faults);
}

// CPU so far of each live thread, summed by thread name; the main thread on its own.
inline std::map<std::string, double> thread_cpu_ms(pid_t pid) {
  std::map<std::string, double> by_name;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::string name = read_text(entry.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (entry.path().filename() == std::to_string(pid)) name += " (main)";
    by_name[name] += cpu_ms_of_stat(entry.path() / "stat");
  }
  return by_name;
}

// The CPU of the program and of its web process at one moment.
struct CpuSample {
  double program_ms = 0;
  double web_ms = 0;
  double program_faults = 0;
  double web_faults = 0;
  std::map<std::string, double> program_threads;
  std::map<std::string, double> web_threads;
};

inline CpuSample sample_cpu(pid_t program, pid_t web) {
  return {process_cpu_ms(program), process_cpu_ms(web), process_page_faults(program), process_page_faults(web),
          thread_cpu_ms(program), thread_cpu_ms(web)};
}

// "name 123 ms" for each thread that used CPU between two samples, largest first.
inline std::string thread_deltas(const std::map<std::string, double>& before, const std::map<std::string, double>& after) {
  std::multimap<double, std::string, std::greater<>> used;
  for (const auto& [name, ms] : after) {
    const auto found = before.find(name);
    const double delta = ms - (found == before.end() ? 0 : found->second);
    if (delta > 0) used.emplace(delta, name);
  }
  std::string text;
  for (const auto& [ms, name] : used) text += (text.empty() ? "" : ", ") + name + " " + std::to_string(static_cast<long>(ms)) + " ms";
  return text.empty() ? "none" : text;
}

// ovrel started on a generated composition with one Control, its main page reached through the inspector.
class LiveOvrel {
 public:
  LiveOvrel(const std::string& program, const std::string& composition,
            std::map<std::string, std::optional<std::string>> extra_env = {}) {
    const std::uint16_t port = free_port(static_cast<std::uint16_t>(21000 + ::getpid() % 5000));
    if (port == 0 || fake_.start(port) != port) return;
    fake_.set_composition(composition);
    Project project{"Default", {}, 1, {}};
    project.controls.push_back(test::make_control("Bench Control", 1));
    testing::write_file(home_.projects_dir() / "Default.json", *project_to_pretty_json(project));
    testing::write_file(home_.data_dir() / "config.json", "{\"resolume_url\": \"" + fake_.ws_url() +
                                                              "\", \"active_project\": \"Default\", \"version\": 1,"
                                                              " \"recent_projects\": []}");
    inspector_ = free_port(static_cast<std::uint16_t>(port + 1));
    testing::ChildProcess::Options o;
    o.env = std::move(extra_env);
    o.env["HOME"] = home_.home().string();
    o.env["XDG_CONFIG_HOME"] = std::nullopt;
    o.env["OVREL_NO_UPDATE_CHECK"] = "1";
    o.env["WEBKIT_INSPECTOR_HTTP_SERVER"] = "127.0.0.1:" + std::to_string(inspector_);
    process_ = std::make_unique<testing::ChildProcess>(program, o);
  }
  ~LiveOvrel() {
    page_.reset();
    if (process_) {
      process_->signal(SIGTERM);
      process_->wait(std::chrono::seconds(10));
    }
  }
  LiveOvrel(const LiveOvrel&) = delete;
  LiveOvrel& operator=(const LiveOvrel&) = delete;

  // Reaches the main page through the inspector (while connected, the inspector's agents take part in
  // the page's work: a measurement closes it first).
  bool open_page() {
    if (!process_) return false;
    testing::wait_until(
        [&] {
          auto targets = testing::list_inspector_targets(inspector_, std::chrono::seconds(1));
          if (!targets || targets->empty()) return false;
          auto candidate = std::make_unique<testing::InspectorPage>(inspector_, targets->front().socket_path);
          if (!candidate->ok() || candidate->value("location.pathname") != "\"/index.html\"") return false;
          page_ = std::move(candidate);
          return true;
        },
        std::chrono::seconds(30));
    return page_ != nullptr;
  }
  void close_page() { page_.reset(); }

  // Waits for the main page, then for the page to show the connection and the composition's rows.
  bool wait_connected(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (!open_page()) return false;
    const std::string ready =
        "document.querySelector('[data-indicator]')?.title === 'Connected' &&"
        " document.querySelectorAll('[aria-label=Composition] [role=option]').length > 0";
    return testing::wait_until([&] { return page_->value(ready) == "true"; }, limit);
  }

  pid_t pid() const { return process_ ? process_->pid() : -1; }
  std::optional<pid_t> web_pid() const { return process_ ? web_process_of(process_->pid()) : std::nullopt; }
  testing::FakeResolume& fake() { return fake_; }
  testing::InspectorPage* page() { return page_.get(); }

 private:
  testing::TempHome home_;
  testing::FakeResolume fake_;
  std::uint16_t inspector_ = 0;
  std::unique_ptr<testing::ChildProcess> process_;
  std::unique_ptr<testing::InspectorPage> page_;
};

}  // namespace ovrel::bench
