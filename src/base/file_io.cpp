#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ovrel::file_io {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closing can report a deferred write error (NFS and friends), so it is checked where it matters.
  std::error_code close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Flushes the folder that holds `path`, so a new name in it survives a power cut.
std::error_code sync_folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  Fd dir(open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY));
  if (dir.get() < 0) return last_error();
  // Some file systems cannot sync a folder at all; the name is in place either way.
  if (fsync_retrying(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return last_error();
  return {};
}

}  // namespace

std::error_code read_file(const std::filesystem::path& path, std::string& out) {
  out.clear();
  Fd fd(open_retrying(path.c_str(), O_RDONLY));
  if (fd.get() < 0) return last_error();
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    out.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code write_file_synced(const std::filesystem::path& path, std::string_view content) {
  Fd fd(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (fd.get() < 0) return last_error();
  while (!content.empty()) {
    ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fsync_retrying(fd.get()) != 0) return last_error();
  return fd.close();
}

std::error_code rename_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  std::filesystem::path folder = to.parent_path();
  if (folder.empty()) folder = ".";
  Fd dir(open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY));
  if (dir.get() < 0) return last_error();
  // Some file systems cannot sync a folder at all; the rename has happened either way.
  if (fsync_retrying(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return last_error();
  return {};
}

std::error_code link_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  return sync_folder_of(to);
}

}  // namespace ovrel::file_io
