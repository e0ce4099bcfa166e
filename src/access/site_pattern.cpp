// The site pattern match, in the order of its steps.
#include "access/site_pattern.h"

#include <cstring>

namespace qp {

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::size_t find_text(std::string_view text, std::string_view needle, std::size_t from) {
  if (from > text.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  // glibc's memmem is a two-way search: no quadratic case for long repetitive needles.
  const void* hit = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  if (!hit) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

bool site_pattern_match_upper(std::string_view text, std::string_view pattern) {
  if (pattern.find('*') == std::string_view::npos) return text == pattern;
  bool leading_star = pattern.front() == '*';
  bool trailing_star = pattern.back() == '*';
  std::size_t at = 0;  // the current position in the text
  bool first = true;
  std::size_t p = 0;
  while (p < pattern.size()) {
    std::size_t star = pattern.find('*', p);
    if (star == std::string_view::npos) star = pattern.size();
    std::string_view piece = pattern.substr(p, star - p);
    p = star + 1;
    if (piece.empty()) continue;  // empty pieces are dropped
    std::size_t found = find_text(text, piece, at);
    if (found == std::string_view::npos) return false;
    if (first && !leading_star && found != 0) return false;
    first = false;
    at = found + piece.size();
  }
  // No pieces at all (only stars) matches everything.
  if (first) return true;
  return at == text.size() || trailing_star;
}

bool site_pattern_match(std::string_view text, std::string_view pattern) {
  return site_pattern_match_upper(upper_ascii(text), upper_ascii(pattern));
}

}  // namespace qp
