// Site patterns: text compared without regard to letter case, "*" standing for any run of
// characters. Each piece between the stars takes its first occurrence and the match never
// backtracks, so A*B does not match AXBYB (the B piece stops at the first B, text is left).
#pragma once
#include <string>
#include <string_view>

namespace qp {

// Whether the text matches the pattern.
bool site_pattern_match(std::string_view text, std::string_view pattern);
// The same with both already upper-cased (the lists keep their patterns so).
bool site_pattern_match_upper(std::string_view text, std::string_view pattern);

// ASCII letters upper-cased; other bytes as they are, so no locale changes a match.
std::string upper_ascii(std::string_view text);
// The first occurrence of `needle` in `text` at or after `from`, npos when none. Linear in the
// text's length whatever both hold (a request's URL and a list's entries are outside input).
std::size_t find_text(std::string_view text, std::string_view needle, std::size_t from = 0);

}  // namespace qp
