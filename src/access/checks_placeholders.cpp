// Placeholders until the access checks land: every request passes. Their own files replace
// this one.
#include "access/checks.h"

namespace qp {

int allowed_sites_check(HttpSession*, const char*) { return 0; }

int restriction_check(HttpSession*, const char*) { return 0; }

}  // namespace qp
