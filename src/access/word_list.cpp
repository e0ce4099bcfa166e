// The word list: the boundary rule, the hash of the words, and the walk over a URL's
// boundary-aligned texts.
#include "access/word_list.h"

#include "access/site_pattern.h"

namespace qp {
namespace {

bool is_boundary(char c) { return c == '/' || c == '.' || c == '?' || c == '%'; }

constexpr std::uint64_t FNV_OFFSET = 14695981039346656037ull;
constexpr std::uint64_t FNV_PRIME = 1099511628211ull;

std::uint64_t step(std::uint64_t hash, char c) {
  return (hash ^ static_cast<unsigned char>(c)) * FNV_PRIME;
}

std::uint64_t hash_of(std::string_view text) {
  std::uint64_t h = FNV_OFFSET;
  for (char c : text) h = step(h, c);
  return h;
}

}  // namespace

bool word_counts_upper(std::string_view upper, std::string_view word) {
  if (word.empty()) return false;
  std::size_t at = find_text(upper, word);
  if (at == std::string_view::npos) return false;
  std::size_t end = at + word.size();
  bool starts = at == 0 || is_boundary(upper[at - 1]);
  bool ends = end == upper.size() || is_boundary(upper[end]);
  return starts && ends;
}

void WordList::assign(const std::vector<std::string>& words) {
  words_.clear();
  by_hash_.clear();
  longest_ = 0;
  for (const std::string& w : words) {
    if (w.empty()) continue;
    std::string upper = upper_ascii(std::string_view(w).substr(0, MAX_WORD));
    if (upper.size() > longest_) longest_ = upper.size();
    by_hash_[hash_of(upper)].push_back(static_cast<std::uint32_t>(words_.size()));
    words_.push_back(std::move(upper));
  }
}

bool WordList::any_counts_upper(std::string_view upper) const {
  if (words_.empty()) return false;
  // Every text that starts at a boundary and ends at one, up to the longest word: O(starts
  // times the longest word), bounded by the URL's 1,023 characters.
  for (std::size_t start = 0; start < upper.size(); ++start) {
    if (start > 0 && !is_boundary(upper[start - 1])) continue;
    std::uint64_t h = FNV_OFFSET;
    std::size_t last = upper.size() - start < longest_ ? upper.size() : start + longest_;
    for (std::size_t end = start; end < last;) {
      h = step(h, upper[end]);
      ++end;
      if (end != upper.size() && !is_boundary(upper[end])) continue;
      auto it = by_hash_.find(h);
      if (it == by_hash_.end()) continue;
      std::string_view text = upper.substr(start, end - start);
      for (std::uint32_t i : it->second)
        if (words_[i] == text && word_counts_upper(upper, words_[i])) return true;
    }
  }
  return false;
}

}  // namespace qp
