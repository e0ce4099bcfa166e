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

// A port nothing listens on now, for a listener a test starts later: taken outside the
// ephemeral range, so no connect or bind(0) of a parallel test can be handed it meanwhile,
// and reserved for this process, so no other test is given it while it lives (nor is it
// given twice). Free for both TCP and UDP.
int unused_port();

}  // namespace qp::testing
