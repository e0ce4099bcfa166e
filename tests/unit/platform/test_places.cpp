// The program folder's choice for a build, an install on a desktop and an installed service.
#include <gtest/gtest.h>

#include "platform/places.h"

using namespace qp;

namespace {

// One row of the table: the name only labels a failure, the choice is the whole input, and
// expected is the folder that must come back, empty where no folder can be chosen.
struct Case {
  const char* name;
  // The rows fill this by position. Two bools stand side by side, the first true for an install
  // and the second for a writable program folder, so swapping them still compiles but tests
  // another case.
  HomeChoice choice;
  const char* expected;
};

// The first row fills every source at once and so fixes the precedence: /srv/qp beats the writable
// /src/build/bin, the state folder, /x and /home/u.
TEST(Places, ProgramFolderChoice) {
  const Case cases[] = {
      {"QUELLPORT_HOME wins over a writable build",
       {"/srv/qp", "/src/build/bin", false, true, "/var/lib/quellport", "/x", "/home/u"}, "/srv/qp"},
      {"QUELLPORT_HOME wins for an install", {"/srv/qp", "/usr/bin", true, false, "", "", "/home/u"}, "/srv/qp"},
      {"a writable build keeps its own folder",
       {"", "/src/build/bin", false, true, "/var/lib/quellport", "/x", "/home/u"}, "/src/build/bin"},
      {"a build that cannot be written goes to the data folder",
       {"", "/src/build/bin", false, false, "", "", "/home/u"}, "/home/u/.local/share/quellport"},
      // Root can write /usr/bin: an install still never keeps its settings there.
      {"an install with a writable bin folder", {"", "/usr/bin", true, true, "", "", "/root"},
       "/root/.local/share/quellport"},
      {"a desktop user", {"", "/usr/bin", true, false, "", "", "/home/u"}, "/home/u/.local/share/quellport"},
      {"a desktop user with XDG_DATA_HOME", {"", "/usr/bin", true, false, "", "/data/u", "/home/u"},
       "/data/u/quellport"},
      {"a relative XDG_DATA_HOME is ignored", {"", "/usr/bin", true, false, "", "data", "/home/u"},
       "/home/u/.local/share/quellport"},
      {"the system service", {"", "/usr/bin", true, false, "/var/lib/quellport", "", "/"}, "/var/lib/quellport"},
      {"the service's first state folder", {"", "/usr/bin", true, false, "/var/lib/quellport:/var/lib/other", "", ""},
       "/var/lib/quellport"},
      {"no home folder at all", {"", "/usr/bin", true, false, "", "", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_program_home(c.choice), c.expected);
  }
}

}  // namespace
