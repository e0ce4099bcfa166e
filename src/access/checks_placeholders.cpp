// Placeholders until the access checks land: every request passes. Their own files replace
// this one.
#include "access/checks.h"

namespace qp {

int allowed_sites_check(HttpSession*, const char*) { return 0; }

int restriction_check(HttpSession*, const char*) { return 0; }

int await_client_name(HttpSession*, int) { return 0; }

bool client_name_ready(const HttpSession*) { return true; }

}  // namespace qp
