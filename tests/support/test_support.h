// Helpers shared by the unit tests.
#pragma once
#include <string>

namespace qp::testing {

// A fresh temporary folder, removed by the destructor.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole-file read and write.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

}  // namespace qp::testing
