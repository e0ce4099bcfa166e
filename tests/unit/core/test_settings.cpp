/*
 * Checks the settings layer through a real ps.ini: where its path comes from, what reads return
 * when a key or the file is missing, and what text writes leave behind. Each test enters an empty
 * temporary folder and drops the remembered path, so the first lookup settles on that folder.
 * Tests then either put raw text in the file and read it back through the qp functions, or write
 * through those functions and compare the whole file. The exact file text matters, since it shows
 * the placement of sections and blank lines as well as the values.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "test_support.h"

namespace fs = std::filesystem;
using qp::testing::read_file;
using qp::testing::TempFolder;
using qp::testing::write_file;

namespace {

// The program folder is the current folder at first use: each test starts in a fresh one.
class Settings : public ::testing::Test {
 protected:
  TempFolder folder;
  // Captured while the fixture is being constructed, before SetUp changes folder, so TearDown has
  // somewhere to return to.
  fs::path saved_cwd = fs::current_path();
  std::string ini;

  // The folder must change before the path is forgotten, or a lookup could remember the old place.
  // The expected path is canonical because the system reports the current folder with symbolic
  // links resolved.
  void SetUp() override {
    fs::current_path(folder.path());
    qp::forget_settings_path();
    ini = fs::canonical(folder.path()).string() + "/ps.ini";
  }
  // Leaves the temporary folder before the member that owns it is destroyed, and drops the path so
  // the next test does not inherit it.
  void TearDown() override {
    fs::current_path(saved_cwd);
    qp::forget_settings_path();
  }
  // Replaces the whole file without the profile functions, so they are called on afterwards to let
  // the next read meet the new text.
  void put(const std::string& text) {
    write_file(ini, text);
    qp::profile_sync_changes();
  }
};

TEST_F(Settings, ProgramFolderIsTheCurrentFolderAtFirstUseAndIsRemembered) {
  std::string expected = fs::canonical(folder.path()).string();
  EXPECT_EQ(qp::program_folder(), expected);
  EXPECT_EQ(qp::settings_file_path(), expected + "/ps.ini");
  EXPECT_EQ(qp::program_path("ps.tmp"), expected + "/ps.tmp");

  TempFolder elsewhere;
  fs::current_path(elsewhere.path());
  EXPECT_EQ(qp::program_folder(), expected);
  EXPECT_EQ(qp::settings_file_path(), expected + "/ps.ini");

  char buffer[qp::PATH_TEXT];
  qp::settings_file_path(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer), expected + "/ps.ini");
  // A short buffer gets a bounded, terminated copy.
  char small[6];
  // The array holds six bytes but only five are offered: four characters and the terminator fit,
  // and the sixth must still be '#', which proves nothing was written past the limit.
  std::memset(small, '#', sizeof small);
  qp::program_folder(small, 5);
  EXPECT_EQ(std::string(small), expected.substr(0, 4));
  EXPECT_EQ(small[5], '#');
}

TEST_F(Settings, RootFolderGetsTheFileNameDirectly) {
  // The root already ends in a slash, so joining with another one would give "//ps.ini".
  fs::current_path("/");
  qp::forget_settings_path();
  EXPECT_EQ(qp::program_folder(), "/");
  EXPECT_EQ(qp::settings_file_path(), "/ps.ini");
  EXPECT_EQ(qp::program_path("ps.tmp"), "/ps.tmp");
  char buffer[qp::PATH_TEXT];
  qp::settings_file_path(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "/ps.ini");
  // Nothing is read or written here: the paths alone are the rule.
}

TEST_F(Settings, MissingFileGivesEveryDefaultAndTheFirstWriteCreatesIt) {
  EXPECT_EQ(qp::read_int("main", "started", 0), 0);
  EXPECT_EQ(qp::read_int("ProxyServices", "web", 80), 80);
  EXPECT_EQ(qp::read_text("ProxyServices", "ftpusername", "anonymous"), "anonymous");
  char buffer[16];
  EXPECT_EQ(qp::read_text("main", "address", "", buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "");
  EXPECT_TRUE(qp::read_list("allowed-sites", "site%d").empty());
  EXPECT_FALSE(fs::exists(ini));

  ASSERT_TRUE(qp::write_int("main", "started", 1));
  EXPECT_TRUE(fs::exists(ini));
  EXPECT_EQ(static_cast<unsigned>(fs::status(ini).permissions()) & 0777u, 0600u);
  EXPECT_EQ(qp::read_int("main", "started", 0), 1);
}

TEST_F(Settings, ReadsAndWritesGoThroughTheProfileFunctions) {
  put("[ProxyServices]\nWeb=8080\nproxyname=up.example\n");
  EXPECT_EQ(qp::read_int("proxyservices", "WEB", 80), 8080);
  EXPECT_EQ(qp::read_text("PROXYSERVICES", "ProxyName", ""), "up.example");
  // The limit counts the terminator, so 3 leaves room for two characters.
  EXPECT_EQ(qp::read_text("ProxyServices", "proxyname", "", 3), "up");  // cut to the limit

  // This is 2^32 - 1, too big for a signed 32-bit int, so it shows that the value is carried at
  // full width.
  ASSERT_TRUE(qp::write_int("caching", "sum", 4294967295L));
  EXPECT_EQ(qp::read_text("caching", "sum", ""), "4294967295");
  ASSERT_TRUE(qp::write_int("main", "top", -1));
  EXPECT_EQ(qp::read_int("main", "top", 0), -1);
  // A null value removes the key, so the next read falls back to its default.
  ASSERT_TRUE(qp::write_text("ProxyServices", "proxyname", nullptr));
  EXPECT_EQ(qp::read_text("ProxyServices", "proxyname", "none"), "none");
  EXPECT_EQ(read_file(ini), "[ProxyServices]\nWeb=8080\n\n[caching]\nsum=4294967295\n\n[main]\ntop=-1\n");

  std::string long_value(3000, 'x');
  ASSERT_TRUE(qp::write_text("Messages", "1", long_value.c_str()));
  EXPECT_EQ(qp::read_text("Messages", "1", "").size(), 1023u);  // the default limit is 1,024
  // The larger limit returns all 3000 characters: the cut above happens on reading, and the stored
  // value is whole.
  EXPECT_EQ(qp::read_text("Messages", "1", "", 4096), long_value);
}

TEST_F(Settings, ListEndsAtTheFirstMissingOrEmptyKey) {
  // The gap at site2 hides site3, and the empty word1 hides word2, although both later keys are in
  // the file.
  put("[allowed-sites]\nsite0=a.example\nsite1=b.example\nsite3=d.example\n"
      "[disallowed-words]\nword0=x\nword1=\nword2=z\n");
  EXPECT_EQ(qp::read_list("allowed-sites", "site%d"),
            (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(qp::read_list("disallowed-words", "word%d"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(qp::read_list("ALLOWED-SITES", "SITE%d", 2), (std::vector<std::string>{"a", "b"}));
  // The fourth argument caps the number of entries, while the third limits the length of each one.
  EXPECT_EQ(qp::read_list("allowed-sites", "site%d", 1024, 1), (std::vector<std::string>{"a.example"}));
  EXPECT_TRUE(qp::read_list("allowed-sites", "site%d", 1024, 0).empty());
}

TEST_F(Settings, RewrittenListLeavesNoStaleNumberedKeys) {
  // The section appears twice, in different case, with filter5 only in the second copy; a rewrite
  // that cleared just the first would leave that key behind.
  put("[main]\nstarted=1\n"
      "[web-filters]\nfilter0=one\nfilter1=two\nfilter2=three\nfilter3=four\nfilter4=five\n"
      "[options]\nlog=0\n"
      "[Web-Filters]\nfilter5=six\n");
  ASSERT_TRUE(qp::rewrite_list("web-filters", "filter%d", {"new0", "new1"}));
  EXPECT_EQ(qp::read_list("web-filters", "filter%d"), (std::vector<std::string>{"new0", "new1"}));
  std::string text = read_file(ini);
  for (const char* stale : {"filter2", "filter3", "filter4", "filter5", "three", "six"})
    EXPECT_EQ(text.find(stale), std::string::npos) << stale;
  // The rewritten section moves to the end of the file, after a blank line, instead of keeping its
  // old place.
  EXPECT_EQ(text, "[main]\nstarted=1\n[options]\nlog=0\n\n[web-filters]\nfilter0=new0\nfilter1=new1\n");

  // Rewriting with fewer entries, then with none.
  ASSERT_TRUE(qp::rewrite_list("web-filters", "filter%d", {"only"}));
  EXPECT_EQ(qp::read_list("web-filters", "filter%d"), (std::vector<std::string>{"only"}));
  EXPECT_EQ(qp::read_text("web-filters", "filter1", "gone"), "gone");
  // An empty list removes the section header too, not just the keys.
  ASSERT_TRUE(qp::rewrite_list("web-filters", "filter%d", {}));
  EXPECT_TRUE(qp::read_list("web-filters", "filter%d").empty());
  EXPECT_EQ(read_file(ini).find("web-filters"), std::string::npos);
}

TEST_F(Settings, DeleteSectionRemovesItAndKeepsTheRest) {
  put("[main]\nstarted=1\n[disallowed-sites]\nsite0=a\nsite1=b\n[options]\nlog=1\n");
  ASSERT_TRUE(qp::delete_section("disallowed-sites"));
  EXPECT_TRUE(qp::read_list("disallowed-sites", "site%d").empty());
  EXPECT_EQ(read_file(ini), "[main]\nstarted=1\n[options]\nlog=1\n");
  EXPECT_EQ(qp::read_int("options", "log", 0), 1);
}

TEST_F(Settings, AnEditByHandIsSeenAtTheNextRead) {
  put("[options]\nlog=0\n");
  // The default 5 differs from both stored values, so a read that missed the file could not pass.
  ASSERT_EQ(qp::read_int("options", "log", 5), 0);
  put("[options]\nlog=1\n");
  EXPECT_EQ(qp::read_int("options", "log", 5), 1);
}

}  // namespace
