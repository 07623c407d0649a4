#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "models/project.h"

namespace ovrel {

// What start-up read from disk: the settings and the active project.
struct StartupData {
  AppConfig config;
  Project project;
};

// The persistence steps of start-up, which never fail: creates the projects folder, reads config.json
// (defaults when missing or unusable) and writes it back, and reads the active project (an empty one of
// that name when it cannot be read). Each problem is a WARN line. A file that exists but cannot be read
// or parsed is first copied to "{file}.corrupt", so writing the defaults never costs the user's data.
namespace startup {
StartupData load_startup_data_blocking();
}
// The same, on the blocking pool.
boost::asio::awaitable<StartupData> load_startup_data(boost::asio::any_io_executor blocking);

}  // namespace ovrel
