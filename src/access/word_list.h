// The disallowed words, asked one question: does any word count in this URL? A word counts
// when its first occurrence in the URL stands at the start or right after one of "/", ".",
// "?", "%", and is followed by the end or one of them. Only texts standing between such
// boundaries can count, so those are looked up in a hash of the words instead of searching
// the URL once per word; each one found is confirmed by the rule itself.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qp {

inline constexpr std::size_t MAX_WORD = 255;

class WordList {
 public:
  // Upper-cased, each cut to MAX_WORD characters.
  void assign(const std::vector<std::string>& words);
  std::size_t size() const { return words_.size(); }
  // `upper`: the URL already upper-cased.
  bool any_counts_upper(std::string_view upper) const;

 private:
  std::vector<std::string> words_;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> by_hash_;
  std::size_t longest_ = 0;
};

// The rule for one word, as the list applies it.
bool word_counts_upper(std::string_view upper, std::string_view word);

}  // namespace qp
