// Reading the connection log for the statistics window: the clients of "log files", a day
// file as the view takes it, and the combined listing log.qsl, over day files the log itself
// wrote, and over files that are huge, binary, missing, no files at all or behind links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/settings.h"
#include "logging/connection_listing.h"
#include "logging/connection_log.h"
#include "logging/day_files.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "test_support.h"

namespace qp::testing {
namespace {

using Names = std::vector<std::string>;

class ConnectionListing : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = current_folder();
    ASSERT_TRUE(set_current_folder(folder_.path().c_str()));
    forget_settings_path();
    write_file(folder_.file("ps.ini"), "[stats]\nuse=1\n");
    profile_sync_changes();
    ASSERT_TRUE(make_folder(logs().c_str()));
    test_clock::freeze(true);
    // Wednesday 16 December 2026, noon.
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 16;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    test_clock::set_wall(std::mktime(&t));
  }
  void TearDown() override {
    close_day_files();
    test_clock::reset();
    set_current_folder(old_.c_str());
    forget_settings_path();
  }
  std::string logs() const { return folder_.file(LOG_FOLDER); }
  std::string client_folder(const std::string& name) const { return logs() + "/" + name; }
  // A day file with exactly these bytes.
  void day_file(const std::string& client, int weekday, const std::string& bytes) {
    ASSERT_TRUE(make_folder(client_folder(client).c_str()));
    write_file(day_file_path(client.c_str(), weekday), bytes);
  }
  std::string date() const { return log_date_text(local_time()); }

  TempFolder folder_;
  std::string old_;
};

TEST_F(ConnectionListing, TheClientsAreEveryEntryOfTheFolderSorted) {
  EXPECT_EQ(recorded_clients(), Names{});
  for (const char* name : {"192.168.0.10", "192.168.0.2", "10.0.0.1", "odd name [x]", ".hidden"})
    ASSERT_TRUE(make_folder(client_folder(name).c_str()));
  write_file(client_folder("stray.txt"), "not a folder");
  EXPECT_EQ(recorded_clients(),
            (Names{".hidden", "10.0.0.1", "192.168.0.10", "192.168.0.2", "odd name [x]", "stray.txt"}));

  // A "log files" that is no folder to read: no clients, nothing else happens.
  std::filesystem::remove_all(logs());
  write_file(logs(), "");
  EXPECT_EQ(recorded_clients(), Names{});
  remove_file(logs().c_str());
  EXPECT_EQ(recorded_clients(), Names{});
}

TEST_F(ConnectionListing, TheViewShowsAFileUpToWhatItTakes) {
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {0, 0},
      {VIEW_TEXT_MAX, VIEW_TEXT_MAX},
      {VIEW_TEXT_MAX + 1, VIEW_TEXT_MAX + 1 - 100},
      {VIEW_TEXT_MAX + 100, VIEW_TEXT_MAX},
      {VIEW_TEXT_MAX + 101, VIEW_TEXT_MAX + 101 - 200},
      {100ull << 20, (100ull << 20) - ((100ull << 20) - VIEW_TEXT_MAX + 99) / 100 * 100},
  };
  for (const auto& [total, shown] : cases) EXPECT_EQ(view_length(total), shown) << total;
}

TEST_F(ConnectionListing, ADayFileAsTheLogWroteIt) {
  log_web_connection("127.0.0.2", "http://a.test/ HTTP/1.0");
  log_web_connection("127.0.0.2", "Request blocked");
  // The records still wait for the loop; the reader has them written first.
  EXPECT_EQ(day_file_view_text("127.0.0.2", 3),
            date() + " 12:00 http://a.test/ HTTP/1.0\r\n" + date() + " 12:00 Request blocked\r\n");
  EXPECT_EQ(day_file_view_text("127.0.0.2", 4), NO_LOG_DATA);  // Thursday: none yet
  EXPECT_EQ(day_file_view_text("127.0.0.9", 3), NO_LOG_DATA);  // no such client
}

TEST_F(ConnectionListing, BadDayFilesNeverCrashHangOrLeadElsewhere) {
  // Binary: every byte value, zero bytes included, comes back unchanged.
  std::string binary;
  for (int i = 0; i < 512; ++i) binary += static_cast<char>(i & 0xFF);
  day_file("10.0.0.1", 0, binary);
  EXPECT_EQ(day_file_view_text("10.0.0.1", 0), binary);

  // Huge (100 MB, sparse): its beginning, never the whole of it.
  day_file("10.0.0.2", 0, "start of the huge file\r\n");
  {
    int fd = ::open(day_file_path("10.0.0.2", 0).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 100ll << 20), 0);
    ::close(fd);
  }
  std::string huge = day_file_view_text("10.0.0.2", 0);
  EXPECT_EQ(huge.size(), view_length(100ull << 20));
  EXPECT_EQ(huge.substr(0, 24), "start of the huge file\r\n");

  // No regular file: a folder, a pipe nobody writes to (opening it would wait for ever), a
  // link out of "log files", a client folder that is a link.
  ASSERT_TRUE(make_folder((client_folder("10.0.0.3") + "/sun.log").c_str()));
  ASSERT_TRUE(make_folder(client_folder("10.0.0.4").c_str()));
  ASSERT_EQ(::mkfifo(day_file_path("10.0.0.4", 0).c_str(), 0600), 0);
  write_file(folder_.file("outside.txt"), "outside the log folder");
  ASSERT_TRUE(make_folder(client_folder("10.0.0.5").c_str()));
  std::filesystem::create_symlink(folder_.file("outside.txt"), day_file_path("10.0.0.5", 0));
  ASSERT_TRUE(make_folder(folder_.file("elsewhere").c_str()));
  write_file(folder_.file("elsewhere/sun.log"), "outside the log folder");
  std::filesystem::create_directory_symlink(folder_.file("elsewhere"), client_folder("10.0.0.6"));
  for (const char* client : {"10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "..", ".", "", "a/b"})
    EXPECT_EQ(day_file_view_text(client, 0), NO_LOG_DATA) << client;

  // Unreadable (only where permissions bind: not for root).
  day_file("10.0.0.7", 0, "secret");
  ASSERT_EQ(::chmod(day_file_path("10.0.0.7", 0).c_str(), 0), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(day_file_view_text("10.0.0.7", 0), NO_LOG_DATA);
  }
}

// Three clients' Saturdays, one without a file: the listing is the title, then each client's
// heading and day file in the list's order, copied unchanged.
TEST_F(ConnectionListing, TheCombinedListingOfThreeClients) {
  const std::string a = "12/19/26 09:00 http://a.test/ HTTP/1.0\r\n12/19/26 09:01 Request blocked\r\n";
  const std::string c = std::string(5000, 'c') + "\r\n";  // more than one block
  day_file("10.0.0.1", 6, a);
  ASSERT_TRUE(make_folder(client_folder("10.0.0.2").c_str()));
  day_file("10.0.0.3", 6, c);
  day_file("10.0.0.3", 5, "Friday, not listed\r\n");
  std::string path = folder_.file(LISTING_FILE);
  write_file(path, "an old listing that goes first");
  ASSERT_TRUE(write_combined_listing({"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 6, path));
  EXPECT_EQ(read_file(path), std::string("Full Web Connection Listing\r\n") + "\r\n[10.0.0.1]\r\n\r\n" + a +
                                 "\r\n[10.0.0.2]\r\n\r\nNo log data available\r\n" + "\r\n[10.0.0.3]\r\n\r\n" + c);
  EXPECT_EQ(view_text(path), read_file(path));

  // A huge day file: the listing ends once the view has all it takes.
  day_file("10.0.0.2", 6, "");
  ASSERT_EQ(::truncate(day_file_path("10.0.0.2", 6).c_str(), 100ll << 20), 0);
  ASSERT_TRUE(write_combined_listing({"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 6, path));
  std::int64_t size = file_size(path.c_str());
  EXPECT_GT(size, static_cast<std::int64_t>(VIEW_TEXT_MAX));
  EXPECT_LE(size, static_cast<std::int64_t>(VIEW_TEXT_MAX + LISTING_BLOCK));
  EXPECT_EQ(read_file(path).find("[10.0.0.3]"), std::string::npos);

  // A listing that cannot be created (a folder in its place).
  remove_file(path.c_str());
  ASSERT_TRUE(make_folder(path.c_str()));
  EXPECT_FALSE(write_combined_listing({"10.0.0.1"}, 6, path));
}

}  // namespace
}  // namespace qp::testing
