#include "storage/startup_persistence.h"

#include <optional>

#include "logging/logger.h"
#include "runtime/run_blocking.h"
#include "storage/persistence_files.h"
#include "storage/project_name.h"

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
  const auto status = fs::symlink_status(path, ec);
  // Nothing there (a folder on the way is missing or is a file): nothing to keep.
  if (status.type() == fs::file_type::not_found) return {};
  // Not knowing whether it is there is no leave to write over it.
  if (ec) return KeptCopy{std::nullopt, AppError::io(ec)};
  auto kept = blocking::keep_corrupt_file(path);
  if (kept) return KeptCopy{*kept, std::nullopt};
  return KeptCopy{std::nullopt, kept.error()};
}

constexpr std::string_view kLeftAsFound = "left as found; written again only by a save on purpose";

template <class Event>
void add_copy_fields(Event& event, const KeptCopy& kept) {
  if (kept.copy) event.field("copy", *kept.copy);
  if (kept.copy_error) event.field("copy_error", *kept.copy_error).field("file", kLeftAsFound);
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

struct LoadedConfig {
  AppConfig config;
  // False when the file could not be read and could not be kept aside either.
  bool may_overwrite = true;
};

LoadedConfig read_config_for_startup() {
  auto path = persistence::config_path();
  if (!path) {
    warn("ovrel", "failed to load config, using defaults", path.error().display(), std::nullopt, std::nullopt);
    return {};
  }
  blocking::TextRead read = blocking::read_text_file(*path);
  LoadedConfig loaded;
  if (read.missing) {
    // First run: the defaults.
  } else if (!read.text) {
    KeptCopy kept = keep_aside(*path);
    loaded.may_overwrite = kept.file_is_safe();
    warn("ovrel", "failed to load config, using defaults", read.text.error().display(), std::nullopt, kept);
  } else if (auto parsed = parse_app_config_json(*read.text)) {
    loaded.config = std::move(parsed).value();
  } else {
    KeptCopy kept = keep_aside(*path);
    loaded.may_overwrite = kept.file_is_safe();
    warn("ovrel::persistence", "persistence: corrupt config.json, using defaults", parsed.error().message(),
         std::nullopt, kept);
  }
  return loaded;
}

// The project of that name; an empty one when its file cannot be read. `file_protected` is set when the
// unreadable file could not be kept aside, so that nothing in this run writes over it.
Project load_project_for_startup(const std::string& name, bool& file_protected) {
  auto project = blocking::read_project_file(name);
  if (project) return std::move(project).value();

  std::optional<KeptCopy> kept;
  const auto kind = project.error().kind();
  if (kind == AppError::Kind::Serialization || kind == AppError::Kind::Io) {
    if (auto path = persistence::project_path(name)) kept = keep_aside(*path);
  }
  file_protected = kept && !kept->file_is_safe();
  warn("ovrel", "failed to load project, starting fresh", project.error().display(), name, kept);
  return Project{.name = name, .controls = {}, .version = 1, .parameter_templates = {}};
}

}  // namespace

namespace startup {

StartupData load_startup_data_blocking() {
  if (auto created = blocking::ensure_data_folders(); !created) {
    OVREL_LOG_WARN("ovrel", "failed to create data directories", ("error", created.error()));
  }
  LoadedConfig loaded = read_config_for_startup();
  // A name that no file can carry would make every save of the run fail.
  if (auto valid = validate_project_name(loaded.config.active_project); !valid) {
    OVREL_LOG_WARN("ovrel", "project name not usable, opening the default project", ("error", valid.error()),
                   ("project", loaded.config.active_project), ("opened", kDefaultProjectName));
    loaded.config.active_project = std::string(kDefaultProjectName);
  }
  // Written back in every case (it drops unknown keys and fills absent ones), unless the unreadable file
  // could not be kept aside first.
  if (loaded.may_overwrite) {
    if (auto written = blocking::write_config(loaded.config); !written) {
      OVREL_LOG_WARN("ovrel", "failed to clean config.json", ("error", written.error()));
    }
  }
  StartupData data;
  data.config = std::move(loaded.config);
  data.project = load_project_for_startup(data.config.active_project, data.project_file_protected);
  return data;
}

}  // namespace startup

boost::asio::awaitable<StartupData> load_startup_data(boost::asio::any_io_executor blocking) {
  co_return co_await runtime::run_blocking(std::move(blocking), [] { return startup::load_startup_data_blocking(); });
}

}  // namespace ovrel
