// Shared by the dial-up tests: a temporary program folder with its ps.ini, the status list
// captured, and the local clock at a chosen minute.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/status_list.h"
#include "platform/clock.h"
#include "test_support.h"

namespace qp::testing {

// The local time of Monday 14 December 2026 at hh:mm, plus `days`.
inline std::time_t local_moment(int hour, int minute, int days = 0) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 14 + days;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

class DialupFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    old_folder_ = getcwd(buf, sizeof buf) ? buf : "/";
    ASSERT_EQ(chdir(folder_.path().c_str()), 0);
    forget_settings_path();
    status_list().attach();
    status_list().clear();
  }
  void TearDown() override {
    test_clock::reset();
    status_list().clear();
    if (chdir(old_folder_.c_str()) != 0) ADD_FAILURE() << "chdir back";
    forget_settings_path();
  }

  // Status-list lines in order. The event log adds a leading space to a line without one.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < status_list().size(); ++i) out.push_back(status_list().line(i).text);
    return out;
  }
  static std::string spaced(const std::string& text) { return text[0] == ' ' ? text : " " + text; }
  int count_line(const std::string& text) const {
    int n = 0;
    for (const std::string& l : lines()) n += l == spaced(text);
    return n;
  }
  int category_of(const std::string& text) const {
    for (std::size_t i = 0; i < status_list().size(); ++i)
      if (status_list().line(i).text == spaced(text)) return status_list().line(i).category;
    return -1;
  }

  TempFolder folder_;
  std::string old_folder_;
};

}  // namespace qp::testing
