// Reading the index "site.qsl" line by line from any source of bytes: lines of any length
// come back cut to INDEX_LINE_MAX + 1 characters and marked, so a garbage line is never split
// into several that each look like one.
#pragma once
#include <functional>
#include <string>

namespace qp {

class IndexLineReader {
 public:
  // `read` fills up to `length` bytes and returns how many, 0 at the end, -1 on error.
  using Source = std::function<long(char* buffer, std::size_t length)>;
  explicit IndexLineReader(Source read) : read_(std::move(read)) {}
  // The next line without its LF (CRs kept); false at the end. `too_long` when it was cut.
  bool next(std::string& line, bool& too_long);
  // What is left unread, unchanged, to `write`; false when reading or writing failed.
  bool copy_rest(const std::function<bool(const char*, std::size_t)>& write);

 private:
  bool fill();
  Source read_;
  char buffer_[16384];
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  bool finished_ = false;
};

}  // namespace qp
