#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using qp::testing::read_file;
using qp::testing::TempFolder;

namespace {

// Writes the file the way an editor that rewrites in place does (same inode), without
// telling the profile layer.
void edit_in_place(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Writes a new file beside it and renames it over: a new inode, as sed -i and many editors do.
void edit_by_rename(const std::string& path, const std::string& text) {
  std::string temp = path + ".new";
  edit_in_place(temp, text);
  fs::rename(temp, path);
}

std::string text_of(const char* section, const char* key, const std::string& file,
                    const char* fallback = "<none>") {
  char buffer[256];
  qp::profile_read_text(section, key, fallback, buffer, sizeof buffer, file.c_str());
  return buffer;
}

int int_of(const char* section, const char* key, const std::string& file, int fallback = 42) {
  return qp::profile_read_int(section, key, fallback, file.c_str());
}

unsigned mode_of(const std::string& path) {
  return static_cast<unsigned>(fs::status(path).permissions()) & 0777u;
}

class Profile : public ::testing::Test {
 protected:
  TempFolder folder;
  std::string ini = folder.file("ps.ini");
  void put(const std::string& text) {
    edit_in_place(ini, text);
    qp::profile_sync_changes();
  }
};

TEST_F(Profile, MissingFileGivesDefaultsAndFirstWriteCreatesIt) {
  EXPECT_EQ(int_of("main", "started", ini, 7), 7);
  EXPECT_EQ(text_of("main", "address", ini, "dflt"), "dflt");
  EXPECT_TRUE(qp::profile_sections(ini.c_str()).empty());
  EXPECT_FALSE(fs::exists(ini));

  ASSERT_TRUE(qp::profile_write("main", "started", "1", ini.c_str()));
  EXPECT_EQ(read_file(ini), "[main]\nstarted=1\n");
  EXPECT_EQ(mode_of(ini), 0600u);
  EXPECT_EQ(int_of("main", "started", ini, 7), 1);
}

TEST_F(Profile, NamesAreComparedWithoutCase) {
  put("[ProxyServices]\nUseProxy=1\nproxyname=Host.Example\n");
  EXPECT_EQ(int_of("proxyservices", "useproxy", ini), 1);
  EXPECT_EQ(int_of("PROXYSERVICES", "USEPROXY", ini), 1);
  EXPECT_EQ(text_of("proxyServices", "PROXYNAME", ini), "Host.Example");  // values keep case

  ASSERT_TRUE(qp::profile_write("PROXYSERVICES", "USEPROXY", "0", ini.c_str()));
  EXPECT_EQ(read_file(ini), "[ProxyServices]\nUseProxy=0\nproxyname=Host.Example\n");

  // Only letters fold: the neighbours of "A".."Z" and "a".."z" are different names.
  put("[Section-With-A-Long-Name_Z]\nKey-Longer-Than-Eight_Z=1\n@=2\n[=3\n\xC4=4\n");
  EXPECT_EQ(int_of("sECTION-wITH-a-lONG-nAME_z", "kEY-lONGER-tHAN-eIGHT_z", ini), 1);
  EXPECT_EQ(int_of("Section-With-A-Long-Name_Z", "Key-Longer-Than-Eight_", ini), 42);
  EXPECT_EQ(int_of("Section-With-A-Long-Name_Z", "@", ini), 2);
  EXPECT_EQ(int_of("Section-With-A-Long-Name_Z", "`", ini), 42);
  EXPECT_EQ(int_of("Section-With-A-Long-Name_Z", "{", ini), 42);
  EXPECT_EQ(int_of("Section-With-A-Long-Name_Z", "\xE4", ini), 42);  // not ASCII: exact only
  EXPECT_EQ(int_of("Section-With-A-Long-Name_Z", "\xC4", ini), 4);
}

TEST_F(Profile, FirstOfDuplicateSectionsAndKeysWinsForReadsAndWrites) {
  put("[a]\nk=first\nk=second\n[b]\nx=1\n[A]\nk=third\nonly=here\n");
  EXPECT_EQ(text_of("a", "k", ini), "first");
  EXPECT_EQ(text_of("a", "only", ini), "<none>");  // the second [A] is not looked at
  EXPECT_EQ(qp::profile_sections(ini.c_str()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(qp::profile_section_keys("a", ini.c_str()), (std::vector<std::string>{"k"}));

  ASSERT_TRUE(qp::profile_write("a", "k", "new", ini.c_str()));
  EXPECT_EQ(read_file(ini), "[a]\nk=new\nk=second\n[b]\nx=1\n[A]\nk=third\nonly=here\n");

  // Deleting a key removes its duplicates too, so no older value surfaces.
  ASSERT_TRUE(qp::profile_write("a", "k", nullptr, ini.c_str()));
  EXPECT_EQ(text_of("a", "k", ini), "<none>");
  EXPECT_EQ(read_file(ini), "[a]\n[b]\nx=1\n[A]\nk=third\nonly=here\n");

  // Deleting a section removes every occurrence of it.
  ASSERT_TRUE(qp::profile_write("a", nullptr, nullptr, ini.c_str()));
  EXPECT_EQ(read_file(ini), "[b]\nx=1\n");
  EXPECT_EQ(text_of("a", "only", ini), "<none>");
}

TEST_F(Profile, IntegerParsing) {
  struct Case {
    const char* stored;
    int expected;
  } cases[] = {
      {"12", 12},       {" 7", 7},          {"-1", -1},           {"abc", 0},
      {"", 42},         {"0x1f", 31},       {"0X1F", 31},         {"+5", 5},
      {"12abc", 12},    {"\"15\"", 15},     {"0x", 0},            {"-0x10", -16},
      {"-", 0},         {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}, {"0xzz", 0},
      {"  ", 42},       {"007", 7},
  };
  std::string text = "[n]\n";
  for (std::size_t i = 0; i < std::size(cases); ++i)
    text += "k" + std::to_string(i) + "=" + cases[i].stored + "\n";
  put(text);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string key = "k" + std::to_string(i);
    EXPECT_EQ(int_of("n", key.c_str(), ini), cases[i].expected) << "stored \"" << cases[i].stored << "\"";
  }
  EXPECT_EQ(int_of("n", "missing", ini), 42);
  EXPECT_EQ(int_of("nosection", "k0", ini), 42);
}

TEST_F(Profile, TextReadsDropBlanksAndOnePairOfQuotes) {
  struct Case {
    const char* line;
    const char* expected;
  } cases[] = {
      {"k=plain", "plain"},
      {"k =  spaced value \t", "spaced value"},
      {"  k=indented", "indented"},
      {"k=\"quoted\"", "quoted"},
      {"k='single'", "single"},
      {"k=\"\"inner\"\"", "\"inner\""},
      {"k=\"unbalanced", "\"unbalanced"},
      {"k=\"mixed'", "\"mixed'"},
      {"k=a=b=c", "a=b=c"},
      {"k=; not a comment", "; not a comment"},
      {"k=\"", "\""},
  };
  for (const auto& c : cases) {
    put(std::string("[s]\n") + c.line + "\n");
    EXPECT_EQ(text_of("s", "k", ini), c.expected) << c.line;
  }
  put("[s]\nempty=\nblank=   \nquotes=\"\"\n");
  char buffer[16];
  for (const char* key : {"empty", "blank", "quotes"}) {
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(qp::profile_read_text("s", key, "fallback", buffer, sizeof buffer, ini.c_str()), 0u) << key;
    EXPECT_EQ(buffer[0], '\0');
  }
}

TEST_F(Profile, LongValuesAreCutToTheBufferAndTerminated) {
  std::string long_value(5000, 'v');
  put("[s]\nlong=" + long_value + "\n");
  char buffer[32];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(qp::profile_read_text("s", "long", "", buffer, 16, ini.c_str()), 15u);
  EXPECT_EQ(std::string(buffer), std::string(15, 'v'));
  for (std::size_t i = 16; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], '#') << i;  // untouched

  EXPECT_EQ(qp::profile_read_text("s", "long", "", buffer, 1, ini.c_str()), 0u);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(qp::profile_read_text("s", "long", "", buffer, 0, ini.c_str()), 0u);
  EXPECT_EQ(qp::profile_read_text("s", "long", "", nullptr, 10, ini.c_str()), 0u);

  // The default is bounded the same way.
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(qp::profile_read_text("s", "missing", long_value.c_str(), buffer, 8, ini.c_str()), 7u);
  EXPECT_EQ(std::string(buffer), "vvvvvvv");
  EXPECT_EQ(buffer[8], '#');

  // Written back and read in full through a big enough buffer.
  std::string other(3000, 'w');
  ASSERT_TRUE(qp::profile_write("s", "long", other.c_str(), ini.c_str()));
  std::vector<char> big(4000);
  EXPECT_EQ(qp::profile_read_text("s", "long", "", big.data(), big.size(), ini.c_str()), 3000u);
  EXPECT_EQ(std::string(big.data()), other);
}

TEST_F(Profile, GarbageBinaryAndCrlfInputIsReadSafely) {
  static const char raw[] =
      "garbage before any section\r\n"
      "=no key\r\n"
      "[good]\r\n"
      "a=1\r\n"
      "line without equals\r\n"
      "[broken header\r\n"
      "b=2\r\n"
      "]]]\r\n"
      "nul=x\0y\r\n"
      "bin=\x01\x02\xff\xfe\r\n"
      "c = 3 \r\n"
      "[]\r\n"
      "hidden=4\r\n"
      "[ spaced ]\r\n"
      "d=5\0\0\0";  // no line end at the very end
  std::string text(raw, sizeof raw - 1);
  put(text);
  EXPECT_EQ(int_of("good", "a", ini), 1);
  EXPECT_EQ(int_of("good", "b", ini), 2);            // "[broken header" is no header
  EXPECT_EQ(text_of("good", "nul", ini), "x");       // a value ends at a NUL
  EXPECT_EQ(text_of("good", "bin", ini), "\x01\x02\xff\xfe");
  EXPECT_EQ(int_of("good", "c", ini), 3);
  EXPECT_EQ(int_of("good", "hidden", ini), 42);      // belongs to the nameless section
  EXPECT_EQ(int_of("spaced", "d", ini), 5);
  EXPECT_EQ(text_of("good", "line without equals", ini), "<none>");

  // A write keeps every other byte, NULs and CRLFs included, and new lines use CRLF.
  ASSERT_TRUE(qp::profile_write("good", "a", "9", ini.c_str()));
  std::string expected = text;
  expected.replace(expected.find("a=1"), 3, "a=9");
  EXPECT_EQ(read_file(ini), expected);
  ASSERT_TRUE(qp::profile_write("good", "e", "6", ini.c_str()));
  expected.insert(expected.find("[]\r\n"), "e=6\r\n");
  EXPECT_EQ(read_file(ini), expected);
  EXPECT_EQ(int_of("good", "e", ini), 6);
}

TEST_F(Profile, RandomBytesNeverBreakReadsOrWrites) {
  std::mt19937 random(20261217);
  const char alphabet[] = "[]=;# \t\r\n\"'abcAB01\0\xff";
  for (int round = 0; round < 150; ++round) {
    std::string text;
    std::size_t length = random() % 600;
    for (std::size_t i = 0; i < length; ++i)
      text += (random() % 4 == 0) ? static_cast<char>(random() % 256)
                                  : alphabet[random() % (sizeof alphabet - 1)];
    put(text);
    char buffer[8];
    for (const char* section : {"a", "b", "A", ""})
      for (const char* key : {"a", "b", "0", ""}) {
        std::size_t n = qp::profile_read_text(section, key, "", buffer, sizeof buffer, ini.c_str());
        ASSERT_LT(n, sizeof buffer);
        ASSERT_EQ(std::strlen(buffer), n);
        qp::profile_read_int(section, key, 0, ini.c_str());
      }
    qp::profile_sections(ini.c_str());
    qp::profile_section_keys("a", ini.c_str());
    ASSERT_TRUE(qp::profile_write("zz", "key", "value", ini.c_str())) << round;
    ASSERT_EQ(text_of("zz", "key", ini), "value") << round;
    ASSERT_TRUE(qp::profile_write("a", "b", "c", ini.c_str())) << round;
    ASSERT_EQ(text_of("a", "b", ini), "c") << round;
    ASSERT_EQ(text_of("zz", "key", ini), "value") << round;
  }
}

TEST_F(Profile, WritesKeepOrderCommentsAndUnknownLines) {
  const std::string original =
      "; settings of the proxy\n"
      "[main]\n"
      "started=1\n"
      "  ; a comment inside\n"
      "address = 10.0.0.1\n"
      "odd line\n"
      "\n"
      "; before options\n"
      "[options]\n"
      "log=0\n";
  put(original);

  // In place: the line keeps its spelling up to "=".
  ASSERT_TRUE(qp::profile_write("main", "address", "192.168.1.2", ini.c_str()));
  std::string expected = original;
  expected.replace(expected.find("address = 10.0.0.1"), 18, "address = 192.168.1.2");
  EXPECT_EQ(read_file(ini), expected);
  EXPECT_EQ(text_of("main", "address", ini), "192.168.1.2");

  // A new key goes after the last key line of its section, not after its trailing lines.
  ASSERT_TRUE(qp::profile_write("main", "node", "box", ini.c_str()));
  expected.insert(expected.find("odd line\n"), "node=box\n");
  EXPECT_EQ(read_file(ini), expected);

  // A new section goes at the end of the file, after a blank line.
  ASSERT_TRUE(qp::profile_write("stats", "use", "1", ini.c_str()));
  expected += "\n[stats]\nuse=1\n";
  EXPECT_EQ(read_file(ini), expected);

  // An unchanged value does not rewrite the file.
  auto before = fs::last_write_time(ini);
  auto inode_probe = read_file(ini);
  ASSERT_TRUE(qp::profile_write("options", "log", "0", ini.c_str()));
  EXPECT_EQ(fs::last_write_time(ini), before);
  EXPECT_EQ(read_file(ini), inode_probe);
}

TEST_F(Profile, NewKeyInEmptySectionAndFileWithoutFinalLineEnd) {
  put("[empty]\n; only a comment\n[last]\nx=1");
  ASSERT_TRUE(qp::profile_write("empty", "k", "v", ini.c_str()));
  EXPECT_EQ(read_file(ini), "[empty]\nk=v\n; only a comment\n[last]\nx=1");
  ASSERT_TRUE(qp::profile_write("last", "y", "2", ini.c_str()));
  EXPECT_EQ(read_file(ini), "[empty]\nk=v\n; only a comment\n[last]\nx=1\ny=2\n");
  put("[last]\nx=1");
  ASSERT_TRUE(qp::profile_write("new", "z", "3", ini.c_str()));
  EXPECT_EQ(read_file(ini), "[last]\nx=1\n\n[new]\nz=3\n");
}

TEST_F(Profile, DeletesOfMissingThingsChangeNothing) {
  put("[a]\nk=1\n");
  ASSERT_TRUE(qp::profile_write("a", "missing", nullptr, ini.c_str()));
  ASSERT_TRUE(qp::profile_write("missing", nullptr, nullptr, ini.c_str()));
  EXPECT_EQ(read_file(ini), "[a]\nk=1\n");
  TempFolder other;
  std::string absent = other.file("ps.ini");
  ASSERT_TRUE(qp::profile_write("x", nullptr, nullptr, absent.c_str()));
  EXPECT_FALSE(fs::exists(absent));
}

TEST_F(Profile, WritesRefuseNamesThatWouldChangeTheFileStructure) {
  put("[a]\nk=1\n");
  EXPECT_FALSE(qp::profile_write(nullptr, "k", "v", ini.c_str()));
  EXPECT_FALSE(qp::profile_write("", "k", "v", ini.c_str()));
  EXPECT_FALSE(qp::profile_write("a]b", "k", "v", ini.c_str()));
  EXPECT_FALSE(qp::profile_write("a\nb", "k", "v", ini.c_str()));
  EXPECT_FALSE(qp::profile_write("a", "k=x", "v", ini.c_str()));
  EXPECT_FALSE(qp::profile_write("a", "[k]", "v", ini.c_str()));
  EXPECT_FALSE(qp::profile_write("a", "k\r\nj", "v", ini.c_str()));
  EXPECT_FALSE(qp::profile_write("a", "", "v", ini.c_str()));
  EXPECT_FALSE(qp::profile_write("a", "k", "v", ""));
  EXPECT_FALSE(qp::profile_write("a", "k", "v", nullptr));
  EXPECT_EQ(read_file(ini), "[a]\nk=1\n");

  // A value cannot add lines: it ends at its first line end.
  ASSERT_TRUE(qp::profile_write("a", "k", "safe\r\n[esmtp]\r\nver=injected", ini.c_str()));
  EXPECT_EQ(read_file(ini), "[a]\nk=safe\n");
  EXPECT_EQ(text_of("esmtp", "ver", ini), "<none>");
}

TEST_F(Profile, WriteReplacesTheFileWithMode0600AndLeavesNoTemporary) {
  put("[a]\nk=1\n");
  fs::permissions(ini, fs::perms(0644));
  ASSERT_TRUE(qp::profile_write("a", "k", "2", ini.c_str()));
  EXPECT_EQ(mode_of(ini), 0600u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{"ps.ini"}));
}

// A file that is there but cannot be read (another owner's, mode 0600) reads as defaults,
// and a write must not replace it with a file made from nothing.
TEST_F(Profile, UnreadableFileIsNotReplacedByAWrite) {
  const std::string original = "[a]\nk=old\n[b]\nkeep=1\n";
  put(original);
  ASSERT_EQ(text_of("a", "k", ini), "old");
  fs::permissions(folder.path(), fs::perms::all);  // the folder takes new files from anyone
  fs::permissions(ini, fs::perms::owner_read | fs::perms::owner_write);
  // As root, only another file-system user id loses the right to read (this thread only).
  bool as_root = ::geteuid() == 0;
  if (as_root) ::setfsuid(65534);
  else fs::permissions(ini, fs::perms::none);
  int probe = ::open(ini.c_str(), O_RDONLY);
  if (probe >= 0) {
    ::close(probe);
    if (as_root) ::setfsuid(0);
    GTEST_SKIP() << "the file stays readable here";
  }
  qp::profile_sync_changes();
  int read_back = int_of("b", "keep", ini, 42);
  bool written = qp::profile_write("a", "k", "new", ini.c_str());
  bool replaced = qp::profile_replace_section("c", {{"x", "1"}}, ini.c_str());
  if (as_root) ::setfsuid(0);
  fs::permissions(ini, fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(read_back, 42);  // no error path for reads: the default
  EXPECT_FALSE(written);
  EXPECT_FALSE(replaced);
  EXPECT_EQ(read_file(ini), original);
  qp::profile_sync_changes();
  EXPECT_EQ(text_of("a", "k", ini), "old");  // readable again: the old values
}

TEST_F(Profile, FailedWriteReturnsFalseAndKeepsTheOldFile) {
  put("[a]\nk=old\n");
  ASSERT_EQ(text_of("a", "k", ini), "old");
  // The file size limit makes the temporary file's write fail, for root too.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string big(1000, 'n');
  bool written = qp::profile_write("a", "k", big.c_str(), ini.c_str());
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  EXPECT_FALSE(written);
  EXPECT_EQ(read_file(ini), "[a]\nk=old\n");
  EXPECT_EQ(text_of("a", "k", ini), "old");
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder.path())) (void)entry, ++files;
  EXPECT_EQ(files, 1u);  // the temporary file is gone

  // A folder that does not exist cannot take the file.
  EXPECT_FALSE(qp::profile_write("a", "k", "v", folder.file("no/such/ps.ini").c_str()));
}

// External edits, on a watched (absolute) path after profile_sync_changes(), and on a
// relative path, which is stat-ed at every read and needs nothing.
class ExternalEdit : public ::testing::TestWithParam<bool> {
 protected:
  TempFolder folder;
  fs::path saved_cwd = fs::current_path();
  bool relative = GetParam();
  std::string path;
  std::string disk_path = folder.file("ps.ini");

  void SetUp() override {
    fs::current_path(folder.path());
    path = relative ? "ps.ini" : disk_path;
  }
  void TearDown() override {
    fs::current_path(saved_cwd);
    qp::profile_forget(path.c_str());
  }
  void settle() {
    if (!relative) qp::profile_sync_changes();
  }
  int value() { return qp::profile_read_int("a", "k", -100, path.c_str()); }
};

TEST_P(ExternalEdit, IsSeenAtTheNextRead) {
  edit_in_place(disk_path, "[a]\nk=1\n");
  settle();
  ASSERT_EQ(value(), 1);
  ASSERT_EQ(value(), 1);  // from memory

  edit_in_place(disk_path, "[a]\nk=2\n");  // same size, same inode, within the same tick
  settle();
  EXPECT_EQ(value(), 2);

  edit_by_rename(disk_path, "[a]\nk=3\n");  // same size, new inode
  settle();
  EXPECT_EQ(value(), 3);

  edit_in_place(disk_path, "[a]\nk=45\n");  // another size
  settle();
  EXPECT_EQ(value(), 45);

  fs::remove(disk_path);
  settle();
  EXPECT_EQ(value(), -100);

  edit_in_place(disk_path, "[a]\nk=6\n");
  settle();
  EXPECT_EQ(value(), 6);

  // Our own write, then an edit within the same tick.
  ASSERT_TRUE(qp::profile_write("a", "k", "7", path.c_str()));
  EXPECT_EQ(value(), 7);
  edit_in_place(disk_path, "[a]\nk=8\n");
  settle();
  EXPECT_EQ(value(), 8);
}

TEST_P(ExternalEdit, WriteAfterAnEditKeepsTheEdit) {
  edit_in_place(disk_path, "[a]\nk=1\n");
  settle();
  ASSERT_EQ(value(), 1);
  // No settle: a write always checks the file itself first.
  edit_in_place(disk_path, "[a]\nk=1\nother=5\n");
  ASSERT_TRUE(qp::profile_write("a", "k", "2", path.c_str()));
  EXPECT_EQ(read_file(disk_path), "[a]\nk=2\nother=5\n");
}

TEST_P(ExternalEdit, VersionChangesWithTheValuesOnly) {
  edit_in_place(disk_path, "[a]\nk=1\n");
  settle();
  std::uint64_t first = qp::profile_version(path.c_str());
  EXPECT_NE(first, 0u);
  EXPECT_EQ(value(), 1);
  EXPECT_EQ(qp::profile_version(path.c_str()), first);  // reads change nothing

  edit_in_place(disk_path, "[a]\nk=2\n");
  settle();
  std::uint64_t edited = qp::profile_version(path.c_str());
  EXPECT_NE(edited, first);
  EXPECT_EQ(value(), 2);

  ASSERT_TRUE(qp::profile_write("a", "k", "3", path.c_str()));
  std::uint64_t written = qp::profile_version(path.c_str());
  EXPECT_NE(written, edited);
  EXPECT_NE(written, first);
  // Forgotten and read again: a version never given before, though the text is the same.
  qp::profile_forget(path.c_str());
  EXPECT_NE(qp::profile_version(path.c_str()), written);
  EXPECT_EQ(qp::profile_version(nullptr), 0u);
}

INSTANTIATE_TEST_SUITE_P(WatchedAndRelative, ExternalEdit, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "relative" : "watched"; });

TEST_F(Profile, WatcherSeesAnEditWithoutHelp) {
  put("[a]\nk=1\n");
  ASSERT_EQ(int_of("a", "k", ini), 1);
  edit_by_rename(ini, "[a]\nk=2\n");
  // The watcher thread marks the file stale microseconds later; allow it plenty.
  int seen = 0;
  for (int i = 0; i < 5000 && seen != 2; ++i) {
    seen = int_of("a", "k", ini);
    if (seen != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(seen, 2);
}

TEST_F(Profile, ReplaceSectionWritesTheWholeListAtTheEnd) {
  put("[list]\nsite0=a\nsite1=b\nsite2=c\n[other]\nx=1\n[LIST]\nsite3=d\n");
  ASSERT_TRUE(qp::profile_replace_section("list", {{"site0", "p"}, {"site1", "q"}}, ini.c_str()));
  EXPECT_EQ(read_file(ini), "[other]\nx=1\n\n[list]\nsite0=p\nsite1=q\n");
  ASSERT_TRUE(qp::profile_replace_section("list", {}, ini.c_str()));
  EXPECT_EQ(read_file(ini), "[other]\nx=1\n\n");
  EXPECT_FALSE(qp::profile_replace_section("list", {{"bad=key", "v"}}, ini.c_str()));
  EXPECT_EQ(read_file(ini), "[other]\nx=1\n\n");
}

TEST_F(Profile, ForgetParsesAgain) {
  put("[a]\nk=1\n");
  ASSERT_EQ(int_of("a", "k", ini), 1);
  qp::profile_forget(ini.c_str());
  EXPECT_EQ(int_of("a", "k", ini), 1);
  qp::profile_forget(nullptr);
  EXPECT_EQ(int_of("a", "k", ini), 1);
}

TEST_F(Profile, StaleTemporariesOfInterruptedWritesAreRemovedAndNothingElse) {
  put("[main]\r\nstarted=1\r\n");
  // What a write killed before its rename leaves: a hidden copy with six random characters.
  const std::vector<std::string> stale = {".ps.ini.Ab12Cd", ".ps.ini.zzzzzz", ".ps.ini.000000"};
  const std::vector<std::string> kept = {
      ".ps.ini.Ab12C",       // five: not a temporary of ours
      ".ps.ini.Ab12Cd7",     // seven
      ".ps.ini.Ab-2Cd",      // not a letter or digit
      "ps.ini.Ab12Cd",       // not hidden
      ".other.ini.Ab12Cd",   // another file's
      ".ps.ini.bak",
  };
  for (const auto& name : stale) qp::testing::write_file(folder.file(name), "[options]\r\npassword=secret\r\n");
  for (const auto& name : kept) qp::testing::write_file(folder.file(name), "x");
  fs::create_directory(folder.file(".ps.ini.folder"));  // six characters, but a folder
  fs::create_symlink(ini, folder.file(".ps.ini.linked"));  // and a link
  EXPECT_EQ(qp::profile_remove_stale_temporaries(ini.c_str()), 3);
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(folder.file(name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder.file(name))) << name;
  EXPECT_TRUE(fs::is_directory(folder.file(".ps.ini.folder")));
  EXPECT_TRUE(fs::is_symlink(folder.file(".ps.ini.linked")));
  EXPECT_EQ(text_of("main", "started", ini), "1");
  // A write afterwards still works, and leaves no temporary behind.
  EXPECT_TRUE(qp::profile_write("main", "address", "127.0.0.1", ini.c_str()));
  EXPECT_EQ(qp::profile_remove_stale_temporaries(ini.c_str()), 0);
  EXPECT_EQ(qp::profile_remove_stale_temporaries(folder.file("missing/ps.ini").c_str()), 0);
}

}  // namespace
