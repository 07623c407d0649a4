/*
 * Wraps POSIX file calls for whole-file reads, synced writes and renames whose result is flushed
 * to disk. Each descriptor is held by Fd, so every early return closes it, and interruptible calls
 * retry on EINTR. Writes end with fsync and a checked close; renames end with an fsync of the
 * target's folder so the new name itself lasts. The no-replace move tries renameat2, then a hard
 * link, then an O_EXCL placeholder, going on only on errc::operation_not_supported.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ovrel::file_io {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Owns one descriptor, where a negative value means none; the destructor closes it without looking
// at the result.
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
    // fd_ is cleared before closing so the destructor never closes the same number again, even
    // when this close fails.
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
    // O_CLOEXEC is added to every open so the descriptors are not inherited by child processes.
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

}  // namespace

std::error_code read_file(const std::filesystem::path& path, std::string& out) {
  out.clear();
  Fd fd(open_retrying(path.c_str(), O_RDONLY));
  if (fd.get() < 0) return last_error();
  struct stat info {};
  // The size only sizes the reservation; the loop reads to end of file regardless, so a growing
  // file or one that reports size 0 is still read whole.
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

namespace {

std::error_code write_synced(const std::filesystem::path& path, std::string_view content, int flags) {
  Fd fd(open_retrying(path.c_str(), O_WRONLY | O_CREAT | flags, 0666));
  if (fd.get() < 0) return last_error();
  // write may take fewer bytes than asked; the loop drops what was written and repeats until
  // nothing is left.
  while (!content.empty()) {
    ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // Success needs both fsync and close to succeed, so a returned empty code means the content
  // reached the disk.
  if (fsync_retrying(fd.get()) != 0) return last_error();
  return fd.close();
}

}  // namespace

std::error_code write_file_synced(const std::filesystem::path& path, std::string_view content) {
  return write_synced(path, content, O_TRUNC);
}

std::error_code write_new_file_synced(const std::filesystem::path& path, std::string_view content) {
  // O_EXCL with O_CREAT makes open fail with EEXIST when anything is at the path, leaving it
  // untouched.
  return write_synced(path, content, O_EXCL);
}

namespace {

std::error_code sync_folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  // A bare file name has an empty parent, which stands for the current folder.
  if (folder.empty()) folder = ".";
  Fd dir(open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY));
  if (dir.get() < 0) return last_error();
  // Some file systems cannot sync a folder at all; the rename has happened either way.
  if (fsync_retrying(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return last_error();
  return {};
}

bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP; }

}  // namespace

std::error_code rename_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return sync_folder_of(to);
}

namespace {

// errc::operation_not_supported when this method cannot be used here, so the next one is tried.
std::error_code move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                                NoReplaceMethod method) {
  switch (method) {
    case NoReplaceMethod::Rename2:
      // An existing target gives EEXIST, which is not in the unsupported set and so is returned as
      // the failure.
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
      if (unsupported(errno)) return std::make_error_code(std::errc::operation_not_supported);
      return last_error();
    case NoReplaceMethod::Link:
      if (::link(from.c_str(), to.c_str()) == 0) {
        // The content is in place under its new name; a leftover temporary file costs nothing.
        (void)::unlink(from.c_str());
        return {};
      }
      // FAT and some network file systems have no hard links and say so with EPERM.
      if (unsupported(errno) || errno == EPERM) return std::make_error_code(std::errc::operation_not_supported);
      return last_error();
    case NoReplaceMethod::Placeholder: {
      // O_EXCL claims the name; an existing file fails here with EEXIST before anything is moved.
      Fd placeholder(open_retrying(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
      if (placeholder.get() < 0) return last_error();
      if (auto ec = placeholder.close()) return ec;
      // Only this call made the placeholder, so replacing it replaces nobody else's file.
      if (::rename(from.c_str(), to.c_str()) != 0) {
        const std::error_code ec = last_error();
        (void)::unlink(to.c_str());
        return ec;
      }
      return {};
    }
  }
  return std::make_error_code(std::errc::operation_not_supported);
}

}  // namespace

std::error_code rename_no_replace_synced(const std::filesystem::path& from, const std::filesystem::path& to,
                                         NoReplaceMethod method) {
  if (auto ec = move_no_replace(from, to, method)) return ec;
  return sync_folder_of(to);
}

std::error_code rename_no_replace_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (NoReplaceMethod method : {NoReplaceMethod::Rename2, NoReplaceMethod::Link, NoReplaceMethod::Placeholder}) {
    const std::error_code ec = move_no_replace(from, to, method);
    // Only an unsupported method moves on; any other failure, such as file_exists, stops the loop.
    if (ec == std::errc::operation_not_supported) continue;
    if (ec) return ec;
    return sync_folder_of(to);
  }
  // Reached only when all three methods report that they are not supported.
  return std::make_error_code(std::errc::operation_not_supported);
}

}  // namespace ovrel::file_io
