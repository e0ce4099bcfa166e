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
// The first of `count` consecutive ports, each as unused_port gives it.
int unused_ports_in_a_row(int count);
// A test that must use one particular port holds it through the same reservation while this
// lives, waiting first while another test process holds it. It may still be held outside the
// tests.
class FixedPort {
 public:
  explicit FixedPort(int port);
  ~FixedPort();
  FixedPort(const FixedPort&) = delete;
  FixedPort& operator=(const FixedPort&) = delete;
  int port() const { return port_; }

 private:
  int port_;
  int lock_;
};

}  // namespace qp::testing
