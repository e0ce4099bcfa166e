// The alphabet is fixed to the 94 printable characters from "!" to "~", the "C" locale's
// letters, digits and punctuation: the program runs in the user's locale, and a stored form must
// not change meaning with it.
#include "ui/scrambler.h"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace qp::ui {
namespace {

constexpr int ALPHABET = 94;
constexpr char FIRST = '!';
constexpr int ROWS = 8;
// The two fixed texts the form is keyed with; a form written under other texts does not read back.
constexpr char KEY_TEXT[] = "Kq7#vR2m";
constexpr char SHIFT_TEXT[] = "w!9Lx$4Z";

int position_in_alphabet(char c) {
  int p = static_cast<unsigned char>(c) - FIRST;
  return p >= 0 && p < ALPHABET ? p : -1;
}

struct Tables {
  std::array<char, ALPHABET> keyed{};              // K
  std::array<int, ALPHABET> keyed_position{};      // position of a character of A in K
  std::array<std::array<char, ALPHABET>, ROWS> row{};
  std::array<std::array<int, ALPHABET>, ROWS> row_position{};
};

const Tables& tables() {
  static const Tables t = [] {
    Tables m;
    std::array<bool, ALPHABET> taken{};
    int n = 0;
    for (const char* k = KEY_TEXT; *k; ++k) {
      int p = position_in_alphabet(*k);
      if (!taken[p]) taken[p] = true, m.keyed[n++] = *k;
    }
    for (int p = 0; p < ALPHABET; ++p)
      if (!taken[p]) m.keyed[n++] = static_cast<char>(FIRST + p);
    for (int k = 0; k < ALPHABET; ++k) m.keyed_position[position_in_alphabet(m.keyed[k])] = k;
    for (int r = 0; r < ROWS; ++r) {
      int start = position_in_alphabet(SHIFT_TEXT[r]);
      for (int k = 0; k < ALPHABET; ++k) {
        char c = static_cast<char>(FIRST + (start + k) % ALPHABET);
        m.row[r][k] = c;
        m.row_position[r][position_in_alphabet(c)] = k;
      }
    }
    return m;
  }();
  return t;
}

int fillers_after(char d) { return static_cast<unsigned char>(d) % 3 == 0 ? 3 : static_cast<unsigned char>(d) % 3; }

}  // namespace

bool scramble(const std::string& text, std::string& stored) {
  if (sodium_init() < 0) return false;
  const Tables& t = tables();
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    char d = ' ';
    if (c != ' ') {
      int p = position_in_alphabet(c);
      if (p < 0) return false;
      d = t.row[i % ROWS][t.keyed_position[p]];
    }
    out += d;
    for (int f = fillers_after(d); f > 0; --f) out += static_cast<char>(FIRST + randombytes_uniform(ALPHABET));
  }
  std::reverse(out.begin(), out.end());
  stored = std::move(out);
  return true;
}

bool unscramble(const std::string& stored, std::string& text) {
  const Tables& t = tables();
  std::string forward(stored.rbegin(), stored.rend());
  std::string out;
  std::size_t i = 0;
  while (i < forward.size()) {
    char d = forward[i];
    std::size_t skip = static_cast<std::size_t>(fillers_after(d));
    if (i + 1 + skip > forward.size()) return false;  // its fillers cut short
    if (d == ' ') {
      out += ' ';
    } else {
      int p = position_in_alphabet(d);
      if (p < 0) return false;
      out += t.keyed[t.row_position[out.size() % ROWS][p]];
    }
    i += 1 + skip;
  }
  text = std::move(out);
  return true;
}

}  // namespace qp::ui
