/*
 * Wraps file system calls so that failures come back as false, -1 or an empty result. Many leave
 * their reason in errno, which last_file_error turns into text, so it has to be called before
 * another system call overwrites it. Free functions work on bare descriptors, with -1 meaning
 * closed; File adds ownership and hands its descriptor to some of them.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/socket_internal.h"

namespace qp {

std::string current_folder() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

bool set_current_folder(const char* path) { return ::chdir(path) == 0; }

bool make_folder(const char* path, unsigned mode) {
  const std::string full(path);
  // Each missing component in turn, so that the parents get the mode too.
  for (std::size_t end = full.find('/', 1);; end = full.find('/', end + 1)) {
    // For "/a/b" this tries "/a", then the search yields npos and substr gives the whole path. A
    // mkdir failure is ignored, since another process may have made the folder meanwhile; the
    // final check decides.
    std::string component = full.substr(0, end);
    if (!folder_exists(component.c_str())) ::mkdir(component.c_str(), static_cast<mode_t>(mode));
    if (end == std::string::npos) break;
  }
  return folder_exists(path);
}

bool folder_exists(const char* path) {
  struct stat st{};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool file_exists(const char* path) {
  struct stat st{};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool folder_writable(const char* path, std::string* why) {
  std::string probe = std::string(path) + "/.quellport-write-test";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (why) *why = std::strerror(errno);
    return false;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

bool remove_file(const char* path) { return ::unlink(path) == 0; }

bool remove_folder(const char* path) { return ::rmdir(path) == 0; }

bool remove_folder_contents(const char* path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec), end;
  if (ec) return false;
  bool all = true;
  for (; it != end; it.increment(ec)) {
    // remove_all does not follow links: a link inside goes, what it points at stays.
    std::filesystem::remove_all(it->path(), ec);
    // The next increment overwrites ec, so a failed removal is remembered in all. A failed
    // increment ends the loop and shows up as ec in the return.
    if (ec) all = false;
  }
  return all && !ec;
}

std::vector<std::string> file_names_in(const char* path) {
  std::vector<std::string> names;
  std::error_code ec;
  // is_regular_file follows links, so the is_symlink test is what keeps links to files out. A
  // folder that cannot be opened gives an empty list, just like an empty one.
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) names.push_back(it->path().filename().string());
  return names;
}

bool rename_file(const char* from, const char* to) { return ::rename(from, to) == 0; }

std::int64_t file_size(const char* path) {
  struct stat st{};
  if (::stat(path, &st) != 0) return -1;
  return st.st_size;
}

PathInfo path_info(const char* path) {
  PathInfo info;
  struct stat st{};
  if (::lstat(path, &st) != 0) return info;
  info.exists = true;
  info.regular = S_ISREG(st.st_mode);
  info.size = st.st_size;
  info.modified = st.st_mtime;
  return info;
}

std::string canonical_path(const char* path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the copy and the free.
  char* resolved = ::realpath(path, nullptr);
  if (!resolved) return "";
  std::string out = resolved;
  std::free(resolved);
  return out;
}

std::string last_file_error() { return std::strerror(errno); }

int open_file(const char* path, FileMode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case FileMode::read: flags |= O_RDONLY; break;
    case FileMode::read_write_create: flags |= O_RDWR | O_CREAT; break;
    case FileMode::create_new: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case FileMode::create_exclusive: flags |= O_RDWR | O_CREAT | O_EXCL; break;
  }
  return ::open(path, flags, 0600);
}

void close_file(int& descriptor) {
  if (descriptor >= 0) ::close(descriptor);
  descriptor = -1;
}

long read_file_at(int descriptor, void* buffer, std::size_t length, std::int64_t offset) {
  if (descriptor < 0) return -1;
  for (;;) {
    ssize_t n = ::pread(descriptor, buffer, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

long write_file_all(int descriptor, const void* data, std::size_t length) {
  if (descriptor < 0) return -1;
  const char* p = static_cast<const char*>(data);
  std::size_t left = length;
  // write may take fewer bytes than asked: if 4096 of 10000 go out, the next round sends the
  // remaining 5904. On -1, earlier rounds may already have reached the file.
  while (left > 0) {
    ssize_t n = ::write(descriptor, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return static_cast<long>(length);
}

std::int64_t descriptor_size(int descriptor) {
  if (descriptor < 0) return -1;
  struct stat st{};
  if (::fstat(descriptor, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

File::File(const char* path, FileMode mode) : fd_(open_file(path, mode)) {}

File::~File() { close(); }

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor and leave the object empty.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

int lock_folder(const char* path) {
  // A flock lock belongs to this one opening of the folder, so a second call in the same process
  // would conflict with the first and return 0.
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;  // fd stays open: the lock lives with it
  // close may change errno, so the reason is put back for last_file_error().
  int error = errno;
  ::close(fd);
  errno = error;
  return error == EWOULDBLOCK ? 0 : -1;
}

void File::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  detail::descriptor_freed();  // a listener out of descriptors may accept again
}

long File::read(void* buffer, std::size_t length) {
  if (fd_ < 0) return -1;
  for (;;) {
    ssize_t n = ::read(fd_, buffer, length);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

long File::write(const void* data, std::size_t length) { return write_file_all(fd_, data, length); }

std::int64_t File::seek(std::int64_t offset, int whence) {
  if (fd_ < 0) return -1;
  // A whence other than 0 or 1 counts from the end: seek(-10, 2) in a 100-byte file gives 90.
  int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
  return ::lseek(fd_, offset, w);
}

std::int64_t File::size() const { return descriptor_size(fd_); }

}  // namespace qp
