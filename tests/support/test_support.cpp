#include "test_support.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/profile.h"

namespace qp::testing {
namespace {

// Every test program gets a runtime folder of its own, so the windows that parallel tests
// publish for other programs (dial-up helpers, test peers) never meet each other.
struct PrivateRuntimeFolder {
  std::string path;
  PrivateRuntimeFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qprun-XXXXXX").string();
    if (mkdtemp(pattern.data())) {
      path = pattern;
      setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    }
  }
  ~PrivateRuntimeFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};
PrivateRuntimeFolder private_runtime_folder;

}  // namespace

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qptest-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& text) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // A profile file read before this edit is read afresh by the very next read.
  qp::profile_sync_changes();
}

}  // namespace qp::testing
