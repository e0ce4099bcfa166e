// Until the Options page brings the stored password's unscrambling, a stored password cannot
// be compared with what is typed, so a protected command is refused rather than let through.
#include "ui/password.h"

#include "core/event_log.h"
#include "core/settings.h"

namespace qp::ui {

int check_the_password() {
  if (read_text("esmtp", "ver", "", 1024).empty()) return 1;
  trace_line("Password check not present: protected command refused");
  return 0;
}

}  // namespace qp::ui
