#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "models/project.h"

namespace ovrel {

// What start-up read from disk: the settings and the active project.
struct StartupData {
  AppConfig config;
  Project project;
  // The project's file could not be read nor kept aside: this run must not write over it.
  bool project_file_protected = false;
};

// The persistence steps of start-up, which never fail: creates the projects folder, reads config.json
// (defaults when missing or unusable) and writes it back, and reads the active project (an empty one of
// that name when it cannot be read; the default project when the name is not a valid one). Each problem
// is a WARN line. A file that exists but cannot be read or parsed is first copied to "{file}.corrupt";
// when that fails too, the file is left as found for the whole run.
namespace startup {
StartupData load_startup_data_blocking();
}
// The same, on the blocking pool.
boost::asio::awaitable<StartupData> load_startup_data(boost::asio::any_io_executor blocking);

}  // namespace ovrel
