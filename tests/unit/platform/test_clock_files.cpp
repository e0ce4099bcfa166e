// The clock seam and the file helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "test_support.h"

using namespace qp;

namespace {

// Puts the clock back when a test's scope ends, also when a failed ASSERT returns early. The
// frozen, advanced or set time is shared by the whole process and would otherwise leak into later
// tests.
struct ClockGuard {
  ~ClockGuard() { test_clock::reset(); }
};

TEST(Clock, FrozenClockMovesOnlyWhenAdvanced) {
  ClockGuard guard;
  test_clock::freeze(true);
  std::uint64_t m = monotonic_ms();
  std::uint32_t t = tick_count();
  std::time_t w = wall_time();
  EXPECT_EQ(monotonic_ms(), m);
  // One advance moves all three clocks: 181000 ms for the two millisecond counters, 181 whole
  // seconds for the wall clock.
  test_clock::advance(181000);
  EXPECT_EQ(monotonic_ms(), m + 181000);
  EXPECT_EQ(tick_count(), t + 181000u);
  EXPECT_EQ(wall_time(), w + 181);
  // Unfreezing never steps back.
  test_clock::freeze(false);
  // Real time runs again from here, so only a lower bound can be checked.
  EXPECT_GE(monotonic_ms(), m + 181000);
}

TEST(Clock, TickWrapsModulo32Bits) {
  ClockGuard guard;
  test_clock::freeze(true);
  test_clock::set_tick(0xFFFFFF00u);
  std::uint32_t before = tick_count();
  EXPECT_EQ(before, 0xFFFFFF00u);
  // 0xFFFFFF00 + 0x200 is 0x100000200 - 0x100, which keeps 0x100 in its low 32 bits. The unsigned
  // difference below still gives the elapsed 0x200 across the wrap.
  test_clock::advance(0x200);
  std::uint32_t after = tick_count();
  EXPECT_EQ(after, 0x100u);
  EXPECT_EQ(static_cast<std::uint32_t>(after - before), 0x200u);
}

TEST(Clock, FrozenWallClockReadsExactlyWhatWasSet) {
  ClockGuard guard;
  test_clock::freeze(true);
  test_clock::set_wall(1797502407);
  EXPECT_EQ(wall_time(), 1797502407);
  // 1500 ms shows as one whole second, but the other 500 ms are kept: the next 500 complete the
  // second one.
  test_clock::advance(1500);
  EXPECT_EQ(wall_time(), 1797502408);
  test_clock::advance(500);
  EXPECT_EQ(wall_time(), 1797502409);
}

TEST(Clock, WallClockCanBeSet) {
  ClockGuard guard;
  test_clock::set_wall(1797502407);  // Thu Dec 17 10:13:27 2026 UTC
  std::time_t now = wall_time();
  // The clock is set but not frozen, so it may run on; five seconds leave room for a slow machine.
  EXPECT_GE(now, 1797502407);
  EXPECT_LE(now, 1797502407 + 5);
  std::tm tm = local_time();
  // tm_year counts from 1900. The date is mid-December, so no time zone moves it into another
  // year.
  EXPECT_EQ(tm.tm_year, 126);
}

TEST(Files, CreatedFilesArePrivateAndReadBack) {
  qp::testing::TempFolder dir;
  std::string path = dir.file("x.txt");
  {
    File f(path.c_str(), FileMode::create_new);
    ASSERT_TRUE(f.is_open());
    EXPECT_EQ(f.write("hello world", 11), 11);
    EXPECT_EQ(f.size(), 11);
    // Whence 2 counts from the end: 11 - 5 = 6, which leaves "world" to read. The zeroed buffer
    // supplies the terminator.
    EXPECT_EQ(f.seek(-5, 2), 6);
    char buf[8] = {};
    EXPECT_EQ(f.read(buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "world");
  }
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(file_size(path.c_str()), 11);
  EXPECT_TRUE(file_exists(path.c_str()));
  EXPECT_FALSE(folder_exists(path.c_str()));
  EXPECT_FALSE(File(dir.file("missing").c_str(), FileMode::read).is_open());
  EXPECT_EQ(file_size(dir.file("missing").c_str()), -1);
}

TEST(Files, FoldersAndWritability) {
  qp::testing::TempFolder dir;
  std::string nested = dir.file("a/b/c");
  EXPECT_TRUE(make_folder(nested.c_str()));
  EXPECT_TRUE(folder_exists(nested.c_str()));
  EXPECT_TRUE(folder_writable(nested.c_str()));
  qp::testing::write_file(dir.file("plain"), "x");
  EXPECT_FALSE(make_folder(dir.file("plain").c_str()));
  std::string why;
  // A regular file stands where the parent folder would be, so this fails whatever the user's
  // rights, root included.
  EXPECT_FALSE(folder_writable(dir.file("plain/sub").c_str(), &why));
  EXPECT_FALSE(why.empty());
  EXPECT_TRUE(rename_file(dir.file("plain").c_str(), dir.file("moved").c_str()));
  EXPECT_TRUE(remove_file(dir.file("moved").c_str()));
  EXPECT_FALSE(remove_file(dir.file("moved").c_str()));
}

TEST(Files, FoldersGetTheModeAskedForExistingOnesKeepTheirs) {
  qp::testing::TempFolder dir;
  // Gives 0 when stat fails, so a folder that was not made fails the comparison too.
  auto mode = [](const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  ASSERT_TRUE(make_folder(dir.file("kept").c_str(), 0755));
  ASSERT_EQ(mode(dir.file("kept")), 0755u);
  // The missing parents are private too: a fresh home's .local/share holds the settings.
  EXPECT_TRUE(make_folder(dir.file("kept/.local/share/quellport").c_str(), 0700));
  EXPECT_EQ(mode(dir.file("kept")), 0755u);
  for (const char* made : {"kept/.local", "kept/.local/share", "kept/.local/share/quellport"}) {
    SCOPED_TRACE(made);
    EXPECT_EQ(mode(dir.file(made)), 0700u);
  }
  EXPECT_TRUE(make_folder(dir.file("kept/.local/share/quellport").c_str(), 0755));
  EXPECT_EQ(mode(dir.file("kept/.local/share/quellport")), 0700u);
}

// What another process gets from lock_folder on the folder: run in a child of the test.
int lock_in_another_process(const std::string& folder) {
  // _exit ends the child without running the test's destructors or exit handlers, which belong to
  // the parent. An exit status holds only 0 to 255, so the result is shifted by 10 to carry -1.
  pid_t child = fork();
  if (child == 0) _exit(lock_folder(folder.c_str()) + 10);  // 9, 10 or 11
  int status = 0;
  // -2 lies outside lock_folder's results, so a failed fork or a crashed child can't pass for an
  // answer.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
  return WEXITSTATUS(status) - 10;
}

TEST(Files, AFolderIsLockedForOneProcessAndFreedWhenItEnds) {
  qp::testing::TempFolder dir;
  EXPECT_EQ(lock_in_another_process(dir.path()), 1);  // the child held it, and its end freed it
  // The child's first try must come before this: from here this process holds the lock, and
  // nothing in the test releases it.
  ASSERT_EQ(lock_folder(dir.path().c_str()), 1);
  EXPECT_EQ(lock_in_another_process(dir.path()), 0);  // held by this process
  qp::testing::TempFolder other;
  EXPECT_EQ(lock_in_another_process(other.path()), 1);  // another folder is another lock
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));   // nothing was written into the folder
  EXPECT_EQ(lock_folder(dir.file("missing").c_str()), -1);
  EXPECT_FALSE(last_file_error().empty());
}

}  // namespace
