// Site patterns and the indexed lists. The input is cut at 0xFF bytes: a text, then patterns
// (a word list is made of the same pieces). The index must answer exactly as trying every
// entry with the plain rule does, and some answers are known whatever the text.
#include <string>
#include <vector>

#include "access/site_list.h"
#include "access/site_pattern.h"
#include "access/word_list.h"
#include "fuzz_support.h"

using namespace qp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> pieces = fuzz::blocks(data, size);
  if (pieces.empty()) return 0;
  // The lists hold no zero bytes (they come from the settings file, the text from a request line).
  for (std::string& p : pieces) std::erase(p, '\0');
  std::string text = upper_ascii(pieces[0]);
  std::vector<std::string> patterns(pieces.begin() + 1, pieces.end());

  bool any = false;
  for (const std::string& p : patterns) any = any || site_pattern_match(text, p);
  SiteList list;
  list.assign(patterns);
  if (list.any_match_upper(text) != any) fuzz::finding("the site index and the plain rule disagree");

  if (!site_pattern_match(text, "*")) fuzz::finding("* must match everything");
  if (text.find('*') == std::string::npos && !site_pattern_match(text, text)) fuzz::finding("a text must match itself");
  if (!site_pattern_match(text, "*" + text + "*") && text.find('*') == std::string::npos)
    fuzz::finding("*text* must match the text");

  bool counts = false;
  for (const std::string& w : patterns) counts = counts || word_counts_upper(text.substr(0, 1023), upper_ascii(w.substr(0, MAX_WORD)));
  WordList words;
  words.assign(patterns);
  if (words.any_counts_upper(text.substr(0, 1023)) != counts) fuzz::finding("the word index and the plain rule disagree");
  return 0;
}
