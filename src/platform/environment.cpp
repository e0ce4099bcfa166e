// The process's surroundings: the display and the standard descriptors.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/process.h"

namespace qp {

bool has_display() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // open returns the lowest free number, and the lower ones were dealt with first, so null is
    // normally fd itself; closing it then would empty the slot again.
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace qp
