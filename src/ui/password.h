// The administrator password: its stored form in [esmtp] "ver" and the check in front of the
// main window's protected commands.
#pragma once
#include <string>

namespace qp::ui {

// `check the password`: 1 = go on, 0 = stop. With no password stored ("ver" empty) it is 1 at
// once; otherwise it asks, and a wrong answer, an empty one or Cancel give 0. An answer after
// wrong ones in a row is looked at only once their growing delay has passed. A right answer to
// a "ver" still in the old scrambled form replaces it with the hash.
int check_the_password();

// The stored form of a password: a salted slow hash (Argon2id, at the interactive limits). ""
// when it could not be made (out of memory).
std::string password_stored_form(const std::string& password);
// Whether `entered` is the password of the stored form, hashed or in the old scrambled form.
bool password_matches(const std::string& stored, const std::string& entered);
// Whether a non-empty stored form is to be replaced by the hash: the old scrambled form, or a
// hash made at other limits.
bool password_form_outdated(const std::string& stored);
// The password of an old scrambled form, "" when `stored` is a hash or does not read back.
std::string password_of_old_form(const std::string& stored);

// The wait before the answer that follows `wrong` wrong answers in a row: 0 for none, then
// 500 ms doubling up to WRONG_ANSWER_DELAY_MAX_MS.
inline constexpr unsigned WRONG_ANSWER_DELAY_MAX_MS = 8000;
unsigned wrong_answer_delay_ms(int wrong);
// Test seams: what waits (default: the engine and the windows keep running meanwhile; nullptr
// restores it), and forgetting the wrong answers so far.
void set_password_wait(void (*wait)(unsigned ms));
void forget_wrong_answers();

}  // namespace qp::ui
