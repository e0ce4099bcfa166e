/*
 * Makes and checks the stored form of the password, and asks for it before a protected command.
 * check_the_password() reads the form, asks, waits out any delay left from earlier wrong answers
 * and only then compares. A right answer resets the delay and renews an outdated form, while a
 * wrong one lengthens the delay. The count and the time limit live in memory only, so they start
 * afresh with the program.
 */
#include "ui/password.h"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/dialogs.h"
#include "core/settings.h"
#include "platform/clock.h"
#include "platform/window.h"
#include "ui/scrambler.h"

namespace qp::ui {
namespace {

constexpr unsigned FIRST_DELAY_MS = 500;
constexpr unsigned WAIT_STEP_MS = 50;

// The engine goes on serving while a wrong answer's delay runs out.
void pump_while_waiting(unsigned ms) {
  std::uint64_t until = monotonic_ms() + ms;
  dialog_backend().wait_cursor(true);
  for (std::uint64_t now = monotonic_ms(); now < until; now = monotonic_ms()) {
    // The last step is cut to what is left: 120 ms is slept as 50, 50 and 20.
    sleep_ms(static_cast<unsigned>(std::min<std::uint64_t>(WAIT_STEP_MS, until - now)));
    if (!pump_messages()) break;  // the program is ending
  }
  dialog_backend().wait_cursor(false);
}

void (*wait)(unsigned ms) = pump_while_waiting;
int wrong_in_a_row = 0;
std::uint64_t not_before = 0;  // monotonic time before which no answer is looked at

bool is_hash(const std::string& stored) { return stored.rfind("$argon2", 0) == 0; }

}  // namespace

std::string password_stored_form(const std::string& password) {
  // sodium_init() may be called repeatedly: it gives 1 when the library is already set up, and
  // only a negative result is a failure.
  if (sodium_init() < 0) return "";
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return "";
  return out;
}

std::string password_of_old_form(const std::string& stored) {
  std::string text;
  if (stored.empty() || is_hash(stored) || !unscramble(stored, text)) return "";
  return text;
}

bool password_matches(const std::string& stored, const std::string& entered) {
  if (stored.empty() || entered.empty()) return false;
  if (is_hash(stored)) {
    if (sodium_init() < 0) return false;
    return crypto_pwhash_str_verify(stored.c_str(), entered.data(), entered.size()) == 0;
  }
  // Empty when the form does not read back, and then no answer matches. The sizes are compared
  // first because sodium_memcmp reads the same number of bytes from both.
  std::string old = password_of_old_form(stored);
  // Both texts are short; the comparison still takes the same time wherever they differ.
  return !old.empty() && old.size() == entered.size() && sodium_memcmp(old.data(), entered.data(), old.size()) == 0;
}

bool password_form_outdated(const std::string& stored) {
  if (stored.empty()) return false;
  if (!is_hash(stored)) return true;
  // A hash that cannot be parsed gives -1, which also counts as outdated.
  return crypto_pwhash_str_needs_rehash(stored.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0;
}

unsigned wrong_answer_delay_ms(int wrong) {
  if (wrong <= 0) return 0;
  // Also keeps the shift below small. One wrong answer gives 500 ms, four give 500 << 3 = 4000,
  // and five reach 8000.
  if (wrong > 5) return WRONG_ANSWER_DELAY_MAX_MS;
  return std::min(WRONG_ANSWER_DELAY_MAX_MS, FIRST_DELAY_MS << (wrong - 1));
}

void set_password_wait(void (*replacement)(unsigned ms)) { wait = replacement ? replacement : pump_while_waiting; }

void forget_wrong_answers() {
  wrong_in_a_row = 0;
  not_before = 0;
}

int check_the_password() {
  std::string stored = read_text("esmtp", "ver", "", 1024);
  if (stored.empty()) return 1;
  TextEntryRecord record;
  set_entry_text(record.caption, "Enter Password");
  set_entry_text(record.prompt, "Please enter password");
  record.password = true;
  if (text_entry_dialog(record) != 1) return 0;  // cancelled or left empty: no message
  std::string entered(record.result.data(), strnlen(record.result.data(), record.result.size()));
  sodium_memzero(record.result.data(), record.result.size());

  // Only the rest of the delay is waited, as the time spent typing counts: with 1000 ms due and an
  // answer after 400, 600 remain.
  if (std::uint64_t now = monotonic_ms(); now < not_before) wait(static_cast<unsigned>(not_before - now));
  bool right = password_matches(stored, entered);
  if (right) {
    forget_wrong_answers();
    if (password_form_outdated(stored)) {
      // The clear password is at hand only now, so this is the moment to renew the form. If
      // hashing fails, the old form stays and the answer still counts as right.
      std::string hashed = password_stored_form(entered);
      if (!hashed.empty()) write_text("esmtp", "ver", hashed.c_str());
    }
  }
  sodium_memzero(entered.data(), entered.size());
  if (right) return 1;
  ++wrong_in_a_row;
  // Set before the message box, so the time it stays open counts towards the delay.
  not_before = monotonic_ms() + wrong_answer_delay_ms(wrong_in_a_row);
  message_box("Password incorrect", "Error", MB_OK | MB_ICONERROR);
  return 0;
}

}  // namespace qp::ui
