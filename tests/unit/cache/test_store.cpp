// The store: copy paths that stay inside the cache root, the index reader, validation,
// captures committed whole, the trim and emptying the cache.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cache/index_reader.h"
#include "cache_fixture.h"
#include "platform/files.h"

namespace qp::testing {
namespace {

// Calls the store functions directly on a cache root that belongs to the test, and checks what is
// left on disk, in the index and in the "sum" setting. The constructor clears start_proxy_ because
// it runs before SetUp, so the choice is already made when the fixture is built up. Most tests
// feed response blocks to a session through capture() or feed(), then compare root_, index_text()
// and sum(). Those three have to agree after each commit, trim or emptying.
class StoreTest : public CacheFixture {
 protected:
  StoreTest() { start_proxy_ = false; }
};

// A refused URL gives the empty path, an accepted one the root, a slash and the URL unchanged. So
// "h/%2e%2e/a.gif" passes because nothing is decoded, and backslashes pass because they are
// ordinary name characters here. "h/x/../a.gif" is refused although it would resolve inside the
// root: a ".." segment is enough.
TEST_F(StoreTest, ACopyPathNeverLeadsOutOfTheCacheRoot) {
  ASSERT_TRUE(ensure_cache_root());
  TempFolder outside;
  ASSERT_EQ(::symlink(outside.path().c_str(), (root_ + "/evil").c_str()), 0);
  make_folder((root_ + "/h").c_str());
  // The target x.gif is never created, so this link dangles. A check that follows links would find
  // nothing there; the link itself has to be noticed.
  ASSERT_EQ(::symlink((outside.path() + "/x.gif").c_str(), (root_ + "/h/link.gif").c_str()), 0);
  struct Case {
    const char* url;
    bool inside;
  } cases[] = {
      {"h/a.gif", true},          {"h:8080/d/e/a.GIF", true},   {"h/x/../a.gif", false},
      {"../a.gif", false},         {"h/..", false},              {"evil/a.gif", false},
      {"evil/deeper/a.gif", false}, {"h/link.gif", false},       {"h/%2e%2e/a.gif", true},
      {"h\\..\\..\\a.gif", true},   {"h/./a.gif", true},         {"h//a.gif", true},
  };
  for (const Case& c : cases) {
    std::string path = copy_path_for_url(c.url);
    if (c.inside) {
      EXPECT_EQ(path, root_ + "/" + c.url) << c.url;
    } else {
      EXPECT_EQ(path, "") << c.url;
    }
  }
  // One name of 304 characters, more than the 255 bytes that common file systems allow for a
  // single name.
  EXPECT_EQ(copy_path_for_url("h/" + std::string(300, 'a') + ".gif"), "");
}

// A leading "./" and a trailing slash vanish from the result, and an empty folder means the
// program folder itself. "/" is absolute and gives "/cache root" with a single slash.
TEST_F(StoreTest, ARelativeCacheFolderLiesInTheProgramFolderNeverAtTheRoot) {
  const std::string& program = program_folder();
  struct Case {
    const char* folder;
    std::string root;
  } cases[] = {
      {".", program + "/cache root"},          {"./", program + "/cache root"},
      {"./copies", program + "/copies/cache root"}, {"copies/", program + "/copies/cache root"},
      {"", program + "/cache root"},           {"/var/cache/qp/", "/var/cache/qp/cache root"},
      {"/", "/cache root"},
  };
  for (const Case& c : cases) {
    // The settings change on every turn, so cache_root() has to follow the file just written and
    // not an earlier answer.
    write_settings(std::string("[caching]\nusecache=1\nfolder=") + c.folder + "\n");
    EXPECT_EQ(cache_root(), c.root) << c.folder;
  }
}

// The path ends at the first tab and the count at the first character that is not a digit: "12x9"
// counts 12, and "/c/a\tb.gif\t5" gives path "/c/a" with count 0. Too large a count stays at
// 0xffffffff instead of wrapping. Since a lone tab also yields an empty path and count 0, has_tab
// is what tells it from a line without a tab.
TEST_F(StoreTest, IndexLinesSplitAtTheFirstTabAndSaturateHugeCounts) {
  struct Case {
    std::string line;
    std::string path;
    std::uint64_t count;
    bool tab;
  } cases[] = {
      {"/c/h/a.gif\t1234", "/c/h/a.gif", 1234, true},
      {"/c/h/a.gif\t1234\r", "/c/h/a.gif", 1234, true},
      {"/c/h/a.gif\t12x9", "/c/h/a.gif", 12, true},
      {"/c/a\tb.gif\t5", "/c/a", 0, true},
      {"no tab here", "", 0, false},
      {"/c/h/a.gif\t99999999999999999999999", "/c/h/a.gif", 0xffffffffULL, true},
      {"\t", "", 0, true},
  };
  for (const Case& c : cases) {
    IndexLine l = parse_index_line(c.line.data(), c.line.size());
    EXPECT_EQ(l.path, c.path) << c.line;
    EXPECT_EQ(l.count, c.count) << c.line;
    EXPECT_EQ(l.has_tab, c.tab) << c.line;
  }
}

TEST_F(StoreTest, TheLineReaderMarksOverlongLinesAndKeepsTheRestWhole) {
  std::string text = "a\tb\n" + std::string(40000, 'x') + "\tlong\nc\t2\r\nlast";
  std::size_t at = 0;
  IndexLineReader reader([&](char* buffer, std::size_t length) {
    // At most 7000 bytes are handed over per call, so the 40,019 bytes of text need at least six
    // reads and the long line spans several of them. At the end of the text n is 0, which signals
    // the end to the reader.
    std::size_t n = std::min<std::size_t>(length, std::min<std::size_t>(7000, text.size() - at));
    std::memcpy(buffer, text.data() + at, n);
    at += n;
    return static_cast<long>(n);
  });
  std::string line;
  bool too_long = false;
  ASSERT_TRUE(reader.next(line, too_long));
  EXPECT_EQ(line, "a\tb");
  EXPECT_FALSE(too_long);
  ASSERT_TRUE(reader.next(line, too_long));
  EXPECT_TRUE(too_long);
  // An overlong line is cut to one character more than the limit, and what remains of it is
  // skipped up to its line feed, so the next call starts cleanly at "c".
  EXPECT_EQ(line.size(), INDEX_LINE_MAX + 1);
  ASSERT_TRUE(reader.next(line, too_long));
  // Only the line feed is taken off; the carriage return stays in the line and is left to
  // parse_index_line.
  EXPECT_EQ(line, "c\t2\r");
  std::string rest;
  // Bytes already read into the reader's buffer must come out here too, or "last" would be lost.
  // It has no line feed and is still passed on as it stands.
  ASSERT_TRUE(reader.copy_rest([&](const char* d, std::size_t n) {
    rest.append(d, n);
    return true;
  }));
  EXPECT_EQ(rest, "last");
}

// A copy counts as whole only if its header ends, names a length above 0 and is followed by that
// many bytes. Without a length nothing could show that the copy is complete, so it is refused.
// Bare line feeds are accepted as line ends.
TEST_F(StoreTest, ValidationAcceptsOnlyAWholeResponse) {
  std::string whole = image_response(1000, 'a');
  struct Case {
    const char* what;
    std::string bytes;
    bool accept;
  } cases[] = {
      {"whole", whole, true},
      {"one byte short", whole.substr(0, whole.size() - 1), false},
      // Folding CR LF made a copy short by one byte per header line look whole.
      {"short by its header lines", whole.substr(0, whole.size() - 3), false},
      {"bare line ends", "HTTP/1.0 200 OK\nContent-Length: 3\n\nabc", true},
      {"no length", "HTTP/1.0 200 OK\r\n\r\nabc", false},
      {"length 0", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"no end of header", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    std::string path = folder_.file("v.gif");
    write_file(path, c.bytes);
    EXPECT_EQ(validate_cache_copy(path.c_str(), 7), c.accept ? 1 : 0) << c.what;
  }
  EXPECT_EQ(validate_cache_copy(folder_.file("missing.gif").c_str(), 0), 0);
}

TEST_F(StoreTest, AWholeResponseIsCommittedIndexedAndCounted) {
  std::string response = image_response(5000, 'a');
  capture("h/d/a.gif", {response.substr(0, 100), response.substr(100)});
  EXPECT_TRUE(read_file(root_ + "/h/d/a.gif") == response);
  // The count in the index is the size of the whole copy, header included, and "sum" uses the same
  // measure.
  EXPECT_EQ(index_text(), root_ + "/h/d/a.gif\t" + std::to_string(response.size()) + "\n");
  EXPECT_EQ(sum(), std::to_string(response.size()));
  EXPECT_EQ(read_text("caching", "usecache", ""), "1");
  // Nothing but the copy and the index is left in the root.
  int entries = 0;
  // The iterator does not descend, so the copy in h/d is not counted and the index is the one file
  // expected. A capture left behind in the root would make it two.
  for (auto& e : std::filesystem::directory_iterator(root_)) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1);
}

// Each session captures into a file of its own: two responses for one URL arriving
// interleaved give a copy that is one of them, whole; the copy in place is never touched.
TEST_F(StoreTest, TwoSessionsStoringOneUrlNeverMix) {
  std::string first = image_response(20000, 'a');
  std::string second = image_response(20000, 'b');
  // With false as the last argument the session stays open, so that more blocks can be fed to it
  // later and the test releases it itself.
  HttpSession* a = capture("h/same.gif", {first.substr(0, 5000)}, false);
  HttpSession* b = capture("h/same.gif", {second.substr(0, 5000)}, false);
  feed(a, first.substr(5000, 5000));
  feed(b, second.substr(5000));
  // The copy appears as soon as the last byte of its response has arrived. Session a is only half
  // way then, and its 10,000 bytes must not show in the file.
  EXPECT_TRUE(read_file(root_ + "/h/same.gif") == second);
  feed(a, first.substr(10000));
  EXPECT_TRUE(read_file(root_ + "/h/same.gif") == first);
  release_session(a);
  release_session(b);
  std::string line = root_ + "/h/same.gif\t" + std::to_string(first.size()) + "\n";
  // The index gets a line per commit, even for a path already listed. Both responses have the same
  // size, so the two lines are equal.
  EXPECT_EQ(index_text(), line + line);
}

TEST_F(StoreTest, AResponseThatEndsEarlyOrSaysPrivateIsNeverStored) {
  std::string response = image_response(5000, 'a');
  capture("h/short.gif", {response.substr(0, 3000)});
  capture("h/nolength.gif", {"HTTP/1.0 200 OK\r\nContent-Type: image/gif\r\n\r\nGIF89a"});
  capture("h/private.gif", {image_response(10, 'p', "Cache-Control: private\r\n")});
  capture("h/nostore.gif", {image_response(10, 'p', "Cache-Control: no-store\r\n")});
  // The body is exactly the 20 bytes announced and contains the text of a good status line, so
  // only the real status at the start can keep this response out.
  capture("h/notfound.gif", {"HTTP/1.1 404 Not Found\r\nContent-Length: 20\r\n\r\nnot HTTP/1.1 200 OK."});
  capture("h/ok-case.gif", {"HTTP/1.0 200 Ok\r\nContent-Length: 1\r\n\r\nx"});
  capture("h/page.htm", {image_response(10, 'x')});
  // The folder h may have been made for a capture, but no file may remain in it.
  EXPECT_FALSE(folder_exists((root_ + "/h").c_str()) && !std::filesystem::is_empty(root_ + "/h"));
  EXPECT_EQ(index_text(), "");
  EXPECT_EQ(sum(), "0");
  int entries = 0;
  // This search goes through the subfolders as well, and a count of 0 also means that no index was
  // created.
  for (auto& e : std::filesystem::recursive_directory_iterator(root_)) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 0);
}

// A kept-alive connection carries the next response right behind the first: the copy ends
// where the first response ends.
TEST_F(StoreTest, ACopyEndsWithItsResponseWhenTheNextFollowsInTheSameBlock) {
  std::string first = image_response(300, 'a');
  std::string next = image_response(300, 'b');
  capture("h/k.gif", {first + next});
  EXPECT_TRUE(read_file(root_ + "/h/k.gif") == first);
}

TEST_F(StoreTest, ACacheFolderThatCannotHoldTheRootStoresNothing) {
  write_file(folder_.file("plainfile"), "x");
  write_settings("[caching]\nusecache=1\nfolder=" + folder_.file("plainfile") + "\n");
  HttpSession* s = obtain_session();
  // The path is set by hand, since a root below a plain file cannot be created. The session then
  // has a destination, and storing must still stay 0.
  std::snprintf(s->cache_path.data(), s->cache_path.size(), "%s", (folder_.file("plainfile") + "/cache root/h/a.gif").c_str());
  feed(s, image_response(10, 'x'));
  EXPECT_EQ(s->storing, 0);
  // Committing a session that stores nothing has only to return; no assertion follows.
  commit_stored_response(s);
  release_session(s);
}

class TrimTest : public StoreTest {
 protected:
  void SetUp() override {
    // Set ahead of the base SetUp, so that the value is in place when the fixture is prepared.
    cache_settings_ = "size=1\n";
    StoreTest::SetUp();
  }
};

// Commits of 60,000-byte copies with "size" 1: whenever the total passes 950,000 the oldest go
// until it is at most 250,000, and "sum" always equals the bytes of the copies still listed.
TEST_F(TrimTest, OldestGoFirstAndTheTotalMatchesTheListedCopies) {
  // The header takes 67 bytes, which leaves 59,933 for the body. The assertion below stops the
  // test if the header ever changes length, because the sums further down count on 60,000.
  std::string response = image_response(60000 - 67, 'z');
  ASSERT_EQ(response.size(), 60000u);
  bool trimmed = false;
  // Forty commits go through three trims: at i = 15, then at 27 and 39, each time twelve more
  // copies on top of the four that stayed.
  for (int i = 0; i < 40; ++i) {
    capture("h/d" + std::to_string(i % 3) + "/p" + std::to_string(i) + ".gif", {response});
    std::uint64_t total = std::stoull(sum());
    EXPECT_LE(total, 950000u) << i;
    std::uint64_t listed = 0;
    std::string text = index_text();
    std::size_t at = 0, first_listed = 1000;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      IndexLine line = parse_index_line(text.data() + at, end - at);
      listed += line.count;
      EXPECT_TRUE(file_exists(line.path.c_str())) << line.path;
      std::size_t p = line.path.rfind("/p");
      // The number after "/p" is the order of the commit: ".../h/d0/p12.gif" gives 12, as stoul
      // stops at the dot.
      first_listed = std::min<std::size_t>(first_listed, std::stoul(line.path.substr(p + 2)));
      at = end + 1;
    }
    EXPECT_EQ(listed, total) << i;
    if (i == 15) {
      // 16 copies made 960,000: the oldest twelve went, four remain.
      trimmed = true;
      // Eleven deletions would leave 300,000, still above 250,000; the twelfth brings it to
      // 240,000, so p12 is the oldest one left.
      EXPECT_EQ(total, 240000u);
      EXPECT_EQ(first_listed, 12u);
      EXPECT_FALSE(file_exists((root_ + "/h/d0/p0.gif").c_str()));
    }
  }
  EXPECT_TRUE(trimmed);
}

TEST_F(TrimTest, GarbageLinesAreDroppedAndOnlyCopiesInsideTheRootAreDeleted) {
  ASSERT_TRUE(ensure_cache_root());
  TempFolder outside;
  std::string victim = outside.file("victim.gif");
  write_file(victim, "keep me");
  make_folder((root_ + "/h/deep").c_str());
  write_file(root_ + "/h/deep/a.gif", "x");
  write_file(root_ + "/h/b.gif", "x");
  write_file(root_ + "/h/c.gif", "x");
  std::string kept_tail = root_ + "/h/c.gif\t400000\r\r\nnot an image\t5\n";
  write_file(root_ + "/site.qsl",
             "garbage without tab\n" + std::string(40000, 'g') + "\t9\n" + victim + "\t100000\n" + root_ +
                 "/../x.gif\t100000\n" + root_ + "/h/gone.gif\t100000\n" + root_ + "/h/deep/a.gif\t300000\n" + root_ +
                 "/h/b.gif\t300000\n" + kept_tail);
  // Starting from 1,000,000, only a.gif and b.gif are subtracted, 300,000 each, which reaches the
  // goal of 400,000 and ends the deleting. The garbage lines and the paths outside the root vanish
  // from the index without lowering the total, while gone.gif, having no file to delete, keeps its
  // line.
  std::uint64_t total = trim_cache(1000000, 400000);
  EXPECT_EQ(total, 400000u);
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_FALSE(file_exists((root_ + "/h/deep/a.gif").c_str()));
  EXPECT_FALSE(folder_exists((root_ + "/h/deep").c_str()));
  EXPECT_TRUE(folder_exists((root_ + "/h").c_str()));  // still holds c.gif
  // Everything behind the last deleted line is copied byte for byte, including the double carriage
  // return and the line that names no image.
  EXPECT_EQ(index_text(), root_ + "/h/gone.gif\t100000\n" + kept_tail);
  EXPECT_FALSE(file_exists((root_ + "/site.tmp").c_str()));
  EXPECT_EQ(read_text("caching", "usecache", ""), "1");
}

TEST_F(TrimTest, WithoutAnIndexTheTotalStartsAgainFromZero) {
  ASSERT_TRUE(ensure_cache_root());
  // The total passed in is given up when there is no index: no listed copy could account for those
  // bytes.
  EXPECT_EQ(trim_cache(5000000, 250000), 0u);
  EXPECT_EQ(read_text("caching", "usecache", ""), "1");
}

TEST_F(StoreTest, EmptyCacheRemovesEverythingInsideTheRootAndZeroesTheSum) {
  capture("h/d/a.gif", {image_response(100, 'a')});
  TempFolder outside;
  write_file(outside.file("x.gif"), "x");
  // The link must go as a link; following it would empty the folder outside.
  ASSERT_EQ(::symlink(outside.path().c_str(), (root_ + "/link").c_str()), 0);
  ASSERT_NE(sum(), "0");
  EXPECT_EQ(empty_cache(), 1);
  EXPECT_TRUE(folder_exists(root_.c_str()));
  EXPECT_TRUE(std::filesystem::is_empty(root_));
  EXPECT_EQ(sum(), "0");
  EXPECT_TRUE(file_exists(outside.file("x.gif").c_str()));
  // The next commit starts a new index and counts from 0.
  std::string response = image_response(100, 'b');
  capture("h/d/a.gif", {response});
  EXPECT_EQ(sum(), std::to_string(response.size()));
  std::filesystem::remove_all(root_);
  // With the root itself gone, the call reports 0.
  EXPECT_EQ(empty_cache(), 0);
}

}  // namespace
}  // namespace qp::testing

namespace qp::testing {
namespace {

TEST_F(StoreTest, CapturesLeftByAnEarlierRunGoWhenTheRootIsFirstUsed) {
  // The root is made by hand, because ensure_cache_root() would already do the clearing that is to
  // be observed.
  make_folder(root_.c_str());
  write_file(root_ + "/capture-3.tmp", "half a response");
  write_file(root_ + "/capture-x.gif", "a copy whose URL is capture-x.gif");
  make_folder((root_ + "/capture-4.tmp").c_str());  // a URL's folder, not a capture
  ASSERT_TRUE(ensure_cache_root());
  EXPECT_FALSE(file_exists((root_ + "/capture-3.tmp").c_str()));
  EXPECT_TRUE(file_exists((root_ + "/capture-x.gif").c_str()));
  EXPECT_TRUE(folder_exists((root_ + "/capture-4.tmp").c_str()));
  // Once per run: a capture of this run's own is never taken for a stale one.
  HttpSession* s = capture("h/live.gif", {image_response(100, 'l').substr(0, 90)}, false);
  ASSERT_TRUE(ensure_cache_root());
  EXPECT_TRUE(file_exists(s->capture_path.data()));
  commit_stored_response(s);
  release_session(s);
}

}  // namespace
}  // namespace qp::testing
