// Files and folders: the few operations the engine uses, with private modes where files hold
// settings or traces.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qp {

std::string current_folder();
bool set_current_folder(const char* path);
// Creates the folder and its missing parents with `mode` (less the umask); true when it
// exists afterwards as a folder. Folders that exist keep their mode.
bool make_folder(const char* path, unsigned mode = 0777);
bool folder_exists(const char* path);
bool file_exists(const char* path);
// True when a file can be created in the folder (tried, then removed).
bool folder_writable(const char* path, std::string* why = nullptr);
bool remove_file(const char* path);
// An exclusive lock on the folder, held until the process ends: one running program per
// program folder. Taken on the folder itself (flock), so it writes nothing there, and the
// system drops it when the process dies, however it dies. 1 held (call it once per folder),
// 0 another process holds it, -1 it cannot be taken (last_file_error() says why).
int lock_folder(const char* path);
// An empty folder only; false otherwise.
bool remove_folder(const char* path);
// Deletes everything inside the folder (never the folder itself, never following a link out
// of it); false when something could not be removed.
bool remove_folder_contents(const char* path);
// The names of the regular files directly in a folder (not links, not folders).
std::vector<std::string> file_names_in(const char* path);
// Atomic: `to`, when it exists, is replaced in one step, so a reader sees the old or the new file.
bool rename_file(const char* from, const char* to);
// -1 when missing.
std::int64_t file_size(const char* path);
// What stands at a path, not following a final link.
struct PathInfo {
  bool exists = false;
  bool regular = false;       // a regular file (not a folder, link or device)
  std::int64_t size = -1;
  std::int64_t modified = -1;  // last modification, seconds since 1970
};
PathInfo path_info(const char* path);
// The path with every link, "." and ".." resolved (it must exist); "" when it cannot be.
std::string canonical_path(const char* path);
// The text of the system's last file error (strerror of errno).
std::string last_file_error();

enum class FileMode {
  read,                 // existing file, read only
  read_write_create,    // read and write, created 0600 when missing
  create_new,           // truncated or created 0600, read and write
  create_exclusive,     // created 0600, read and write; fails when the name exists
};

// Bare descriptors, for files that stay open in a pooled record between notifications.
int open_file(const char* path, FileMode mode);
void close_file(int& descriptor);  // leaves INVALID (-1)
// At `offset`, not moving the file's position; bytes read, 0 at the end, -1 on error.
long read_file_at(int descriptor, void* buffer, std::size_t length, std::int64_t offset);
// Everything or fails (-1).
long write_file_all(int descriptor, const void* data, std::size_t length);
// The size of a regular file; -1 for anything else.
std::int64_t descriptor_size(int descriptor);

// A small handle around a descriptor; closes on destruction.
class File {
 public:
  File() = default;
  File(const char* path, FileMode mode);
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }
  void close();
  // Bytes read or written, -1 on error. write writes everything or fails.
  long read(void* buffer, std::size_t length);
  long write(const void* data, std::size_t length);
  // Positions from the start (whence 0), the current place (1) or the end (2); the new
  // position or -1.
  std::int64_t seek(std::int64_t offset, int whence);
  std::int64_t size() const;

 private:
  int fd_ = -1;
};

}  // namespace qp
