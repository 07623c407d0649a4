#include "storage/startup_persistence.h"

#include <optional>

#include "logging/logger.h"
#include "runtime/run_blocking.h"
#include "storage/persistence_files.h"

namespace ovrel {
namespace {

namespace fs = std::filesystem;
namespace blocking = persistence::blocking;

// The outcome of keeping a bad file aside, for the WARN line that reports the file.
struct KeptCopy {
  std::optional<fs::path> copy;
  std::optional<AppError> copy_error;

  bool file_is_safe() const { return !copy_error.has_value(); }
};

KeptCopy keep_aside(const fs::path& path) {
  std::error_code ec;
  // Nothing there (a folder on the way is missing or is a file): nothing to keep.
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  auto kept = blocking::keep_corrupt_file(path);
  if (kept) return KeptCopy{*kept, std::nullopt};
  return KeptCopy{std::nullopt, kept.error()};
}

template <class Event>
void add_copy_fields(Event& event, const KeptCopy& kept) {
  if (kept.copy) event.field("copy", *kept.copy);
  if (kept.copy_error) event.field("copy_error", *kept.copy_error);
}

void warn(std::string_view target, std::string_view message, std::string_view error,
          const std::optional<std::string>& project, const std::optional<KeptCopy>& kept) {
  if (!log::enabled(log::Level::Warn, target)) return;
  log::Event event(log::Level::Warn, target, message);
  event.field("error", error);
  if (project) event.field("project", *project);
  if (kept) add_copy_fields(event, *kept);
  event.emit();
}

AppConfig load_config_for_startup() {
  auto path = persistence::config_path();
  if (!path) {
    warn("ovrel", "failed to load config, using defaults", path.error().display(), std::nullopt, std::nullopt);
    return {};
  }
  blocking::TextRead read = blocking::read_text_file(*path);
  bool may_overwrite = true;
  AppConfig config;
  if (read.missing) {
    // First run: the defaults.
  } else if (!read.text) {
    KeptCopy kept = keep_aside(*path);
    may_overwrite = kept.file_is_safe();
    warn("ovrel", "failed to load config, using defaults", read.text.error().display(), std::nullopt, kept);
  } else if (auto parsed = parse_app_config_json(*read.text)) {
    config = std::move(parsed).value();
  } else {
    KeptCopy kept = keep_aside(*path);
    may_overwrite = kept.file_is_safe();
    warn("ovrel::persistence", "persistence: corrupt config.json, using defaults", parsed.error().message(),
         std::nullopt, kept);
  }
  // Written back in every case (it drops unknown keys and fills absent ones), unless the unreadable file
  // could not be kept aside first.
  if (may_overwrite) {
    if (auto written = blocking::write_config(config); !written) {
      OVREL_LOG_WARN("ovrel", "failed to clean config.json", ("error", written.error()));
    }
  }
  return config;
}

Project load_project_for_startup(const std::string& name) {
  auto project = blocking::read_project_file(name);
  if (project) return std::move(project).value();

  std::optional<KeptCopy> kept;
  const auto kind = project.error().kind();
  if (kind == AppError::Kind::Serialization || kind == AppError::Kind::Io) {
    if (auto path = persistence::project_path(name)) kept = keep_aside(*path);
  }
  warn("ovrel", "failed to load project, starting fresh", project.error().display(), name, kept);
  return Project{.name = name, .controls = {}, .version = 1, .parameter_templates = {}};
}

}  // namespace

namespace startup {

StartupData load_startup_data_blocking() {
  if (auto created = blocking::ensure_data_folders(); !created) {
    OVREL_LOG_WARN("ovrel", "failed to create data directories", ("error", created.error()));
  }
  StartupData data;
  data.config = load_config_for_startup();
  data.project = load_project_for_startup(data.config.active_project);
  return data;
}

}  // namespace startup

boost::asio::awaitable<StartupData> load_startup_data(boost::asio::any_io_executor blocking) {
  co_return co_await runtime::run_blocking(std::move(blocking), [] { return startup::load_startup_data_blocking(); });
}

}  // namespace ovrel
