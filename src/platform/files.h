// Files and folders: the few operations the engine uses, with private modes where files hold
// settings or traces.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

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
bool rename_file(const char* from, const char* to);
// -1 when missing.
std::int64_t file_size(const char* path);
// The text of the system's last file error (strerror of errno).
std::string last_file_error();

enum class FileMode {
  read,                 // existing file, read only
  read_write_create,    // read and write, created 0600 when missing
  create_new,           // truncated or created 0600, read and write
};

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
