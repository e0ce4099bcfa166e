// The administrator password's old stored form: a keyed substitution over the printable
// characters with random fillers. Passwords are stored as a slow hash now (ui/password.h); this
// form is still read so that a ps.ini written with it keeps unlocking, and is then replaced.
#pragma once
#include <string>

namespace qp::ui {

// The stored form of `text`; false when it holds a character the form has no place for
// (outside "!" to "~", other than the space).
bool scramble(const std::string& text, std::string& stored);
// The text back; false when `stored` is not a form this build wrote (a character outside the
// alphabet, or fillers cut short).
bool unscramble(const std::string& stored, std::string& text);

}  // namespace qp::ui
