// The connection log's day files over a simulated week: records, the weekly rotation by the
// date stamp, the line limit, masked passwords, and recording turned off when a file cannot
// be opened.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "core/settings.h"
#include "logging/connection_log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/window.h"
#include "test_support.h"

namespace qp::testing {
namespace {

class ConnectionLog : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = current_folder();
    ASSERT_TRUE(set_current_folder(folder_.path().c_str()));
    forget_settings_path();
    write_file(folder_.file("ps.ini"), "[stats]\nuse=1\n");
    profile_sync_changes();
    ASSERT_TRUE(make_folder(folder_.file(LOG_FOLDER).c_str()));
    test_clock::freeze(true);
  }
  void TearDown() override {
    test_clock::reset();
    set_current_folder(old_.c_str());
    forget_settings_path();
  }
  // The frozen clock at a local time of the week beginning Sunday 13 December 2026.
  void at(int day_of_week, int hour, int minute, int week = 0) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 13 + day_of_week + 7 * week;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    test_clock::set_wall(std::mktime(&t));
  }
  // What a day file holds once the records waiting for the loop are written.
  std::string written(const std::string& path) {
    write_connection_log();
    return read_file(path);
  }
  std::string day_file(const char* client, int weekday) { return written(day_file_path(client, weekday)); }
  std::string date() { return log_date_text(local_time()); }

  TempFolder folder_;
  std::string old_;
};

TEST_F(ConnectionLog, DayFilesForTwoClientsOverAWeekAndItsRotation) {
  // Monday: two records for one client, one for another, each in its own folder and file.
  at(1, 9, 5);
  log_web_connection("127.0.0.2", "http://a.test/ HTTP/1.0");
  at(1, 17, 45);
  log_web_connection("127.0.0.2", "Request blocked");
  log_web_connection("127.0.0.3", "http://b.test/x HTTP/1.1");
  std::string monday = date();
  EXPECT_EQ(monday, "12/14/26");  // the C locale's short date
  EXPECT_EQ(day_file("127.0.0.2", 1), monday + " 09:05 http://a.test/ HTTP/1.0\r\n" + monday + " 17:45 Request blocked\r\n");
  EXPECT_EQ(day_file("127.0.0.3", 1), monday + " 17:45 http://b.test/x HTTP/1.1\r\n");
  // The rest of the week goes to the other files.
  for (int day = 2; day <= 6; ++day) {
    at(day, 12, 0);
    log_web_connection("127.0.0.2", "http://c.test/ HTTP/1.0");
    EXPECT_EQ(day_file("127.0.0.2", day), date() + " 12:00 http://c.test/ HTTP/1.0\r\n") << day;
  }
  at(0, 8, 0, 1);
  log_web_connection("127.0.0.2", "sunday");
  EXPECT_EQ(day_file("127.0.0.2", 0), date() + " 08:00 sunday\r\n");
  // The next Monday: the first record of the day starts the file afresh; the other client's
  // file stays as it is until it writes.
  at(1, 10, 30, 1);
  log_web_connection("127.0.0.2", "next week");
  EXPECT_NE(date(), monday);
  EXPECT_EQ(day_file("127.0.0.2", 1), date() + " 10:30 next week\r\n");
  EXPECT_EQ(day_file("127.0.0.3", 1), monday + " 17:45 http://b.test/x HTTP/1.1\r\n");
  log_web_connection("127.0.0.2", "again");
  EXPECT_EQ(day_file("127.0.0.2", 1), date() + " 10:30 next week\r\n" + date() + " 10:30 again\r\n");
  EXPECT_EQ(day_file("127.0.0.2", 2), "12/15/26 12:00 http://c.test/ HTTP/1.0\r\n");  // Tuesday's waits for Tuesday
}

TEST_F(ConnectionLog, ShortFilesLongLinesPasswordsAndLineEnds) {
  at(3, 7, 1);
  std::string path = day_file_path("127.0.0.4", 3);
  ASSERT_TRUE(make_folder(folder_.file(std::string(LOG_FOLDER) + "/127.0.0.4").c_str()));
  write_file(path, "12/1");  // shorter than a date: appended to without a check
  log_web_connection("127.0.0.4", "first");
  EXPECT_EQ(written(path), "12/1" + date() + " 07:01 first\r\n");

  // A day file removed is noticed at the next look and made again.
  remove_file(path.c_str());
  test_clock::advance(LOG_FILE_LOOK_MS);
  log_web_connection("127.0.0.4", std::string(5000, 'u').c_str());
  std::string line = written(path);
  EXPECT_EQ(line.size(), LOG_LINE_MAX);
  EXPECT_EQ(line.substr(line.size() - 2), "\r\n");

  // Or one written to by something else.
  write_file(path, "");
  test_clock::advance(LOG_FILE_LOOK_MS);
  log_web_connection("127.0.0.4", "http://ann:s3cret@mail.test/inbox HTTP/1.0\r");
  log_web_connection("127.0.0.4", "two\rlines\nin one");
  EXPECT_EQ(written(path), date() + " 07:01 http://ann:****@mail.test/inbox HTTP/1.0\r\n" + date() +
                                 " 07:01 two lines in one\r\n");
}

TEST_F(ConnectionLog, TheRecordsOfOneTurnOfTheLoopAreWrittenWhenItComesRound) {
  at(5, 18, 30);
  log_web_connection("127.0.0.9", "one");
  log_web_connection("127.0.0.9", "two");
  std::string path = day_file_path("127.0.0.9", 5);
  EXPECT_EQ(read_file(path), "");  // the file is there, its records wait for the loop
  pump_messages();
  EXPECT_EQ(read_file(path), date() + " 18:30 one\r\n" + date() + " 18:30 two\r\n");
  // Many at once go out without waiting.
  for (int i = 0; i < 400; ++i) log_web_connection("127.0.0.9", std::string(60, 'r').c_str());
  EXPECT_GT(read_file(path).size(), 16000u);
}

TEST_F(ConnectionLog, NothingIsWrittenWhileRecordingIsOff) {
  at(2, 12, 0);
  write_file(folder_.file("ps.ini"), "[stats]\nuse=0\n");
  profile_sync_changes();
  log_web_connection("127.0.0.5", "x");
  EXPECT_FALSE(folder_exists(folder_.file(std::string(LOG_FOLDER) + "/127.0.0.5").c_str()));
  // A name that is no address of a client folder is never used as a path.
  write_file(folder_.file("ps.ini"), "[stats]\nuse=1\n");
  profile_sync_changes();
  log_web_connection("..", "x");
  log_web_connection("a/../../b", "x");
  EXPECT_FALSE(file_exists(folder_.file("tue.log").c_str()));
  EXPECT_EQ(read_int("stats", "use", 0), 1);
}

TEST_F(ConnectionLog, AFileThatCannotBeOpenedTurnsRecordingOff) {
  at(4, 12, 0);
  // The day file's name is taken by a folder: it cannot be opened as a file.
  ASSERT_TRUE(make_folder((folder_.file(std::string(LOG_FOLDER) + "/127.0.0.6/") + DAY_FILES[4]).c_str()));
  log_web_connection("127.0.0.6", "x");
  EXPECT_EQ(read_int("stats", "use", 1), 0);
  // Off now: the next call writes nothing, and the next client's folder is not made.
  log_web_connection("127.0.0.7", "x");
  EXPECT_FALSE(folder_exists(folder_.file(std::string(LOG_FOLDER) + "/127.0.0.7").c_str()));

  // A "log files" that is no folder at all.
  write_file(folder_.file("ps.ini"), "[stats]\nuse=1\n");
  profile_sync_changes();
  std::filesystem::remove_all(folder_.file(LOG_FOLDER));
  write_file(folder_.file(LOG_FOLDER), "not a folder");
  log_web_connection("127.0.0.8", "x");
  EXPECT_EQ(read_int("stats", "use", 1), 0);
}

}  // namespace
}  // namespace qp::testing
