// The site pattern match, and the indexed site and word lists against the plain rules they
// stand in for.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "access/site_list.h"
#include "access/site_pattern.h"
#include "access/word_list.h"

namespace qp {
namespace {

// Runs hand-written cases through the single-pattern and single-word functions, then uses those
// functions as the reference for the lists. The random tests loop over the entries one by one and
// expect the list to give the same answer. Functions ending in _upper get text that is already
// upper case, while list entries may be lower case and still match.
TEST(SitePattern, MatchesByFirstOccurrenceWithoutBacktracking) {
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  };
  // "B.C" fails "*.B.C" because the star may take nothing, but the dot after it must still be
  // found. With "*A*B" and "XAB", A is found at offset 1 and B at 2, which uses up the text.
  const Case cases[] = {
      {"A.B.C", "*.B.C", true},
      {"B.C", "*.B.C", false},
      {"a.b.c", "*.B.C", true},  // letter case ignored on both sides
      {"A.B.C", "a.b.c", true},
      {"A.B.C/", "A.B.C", false},  // no star: equality only
      {"A.B.C/page", "A.B.C*", true},
      {"AXBYB", "A*B", false},  // B takes its first occurrence, text is left over
      {"AXB", "A*B", true},
      {"XAB", "A*B", false},    // the first piece must begin the text
      {"XAB", "*A*B", true},
      {"anything at all", "*", true},
      {"", "*", true},
      {"", "**", true},
      {"", "", true},
      {"x", "", false},
      {"ABAB", "*AB", false},   // the first AB is taken, "AB" is left and the pattern ends there
      {"ABAB", "*AB*", true},
      {"ADS.EXAMPLE.COM/x", "*ads*", true},
      {"-", "-", true},
      {"A.B.C", "A**C", true},
  };
  for (const Case& c : cases) EXPECT_EQ(site_pattern_match(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
}

TEST(SitePattern, LongRepetitiveInputsStayLinear) {
  // Quadratic searching would take minutes here; the two-way search takes milliseconds.
  std::string text(32767, 'A');
  // The text has no B, so a naive search would compare 1022 characters at each of 31745 starts,
  // some 32 million for one pattern, before the 200 copies multiply it.
  std::string pattern = "*" + std::string(1022, 'A') + "B*";
  EXPECT_FALSE(site_pattern_match(text, pattern));
  SiteList list;
  list.assign(std::vector<std::string>(200, pattern));
  EXPECT_FALSE(list.any_match_upper(text));
  WordList words;
  // The B is character 256 and words are cut to 255, so 255 As are searched for. They are found at
  // offset 0 and do not count, because another A follows.
  words.assign({std::string(255, 'A') + "B"});
  EXPECT_FALSE(words.any_counts_upper(text.substr(0, 1023)));
}

// Random patterns and texts over a small alphabet, so that pieces meet often.
std::string random_text(std::mt19937& rng, const char* alphabet, std::size_t max_length) {
  std::uniform_int_distribution<std::size_t> length(0, max_length);
  // Both bounds are inclusive, hence the minus one: "ab.*c" gives picks 0 to 4. An empty alphabet
  // would wrap the unsigned bound.
  std::uniform_int_distribution<std::size_t> pick(0, std::char_traits<char>::length(alphabet) - 1);
  std::string out(length(rng), ' ');
  for (char& c : out) c = alphabet[pick(rng)];
  return out;
}

TEST(SiteList, AnswersAsTryingEveryEntryInTurn) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> patterns;
    for (int i = 0; i < 12; ++i) patterns.push_back(random_text(rng, "ab.*c", 10));
    SiteList list;
    list.assign(patterns);
    for (int j = 0; j < 40; ++j) {
      // Upper case as any_match_upper needs, and without a star, which is special only in
      // patterns.
      std::string text = random_text(rng, "AB.C", 14);
      bool expected = false;
      for (const std::string& p : patterns) expected = expected || site_pattern_match(text, p);
      ASSERT_EQ(list.any_match_upper(text), expected) << "text " << text;
    }
  }
}

TEST(SiteList, EmptyAndReassigned) {
  SiteList list;
  EXPECT_FALSE(list.any_match_upper("A.B.C"));
  list.assign({"a.b.c", "*.evil.test*"});
  EXPECT_TRUE(list.any_match_upper("A.B.C"));
  EXPECT_TRUE(list.any_match_upper("WWW.EVIL.TEST/X"));
  list.assign({"x.y"});
  EXPECT_FALSE(list.any_match_upper("A.B.C"));
  EXPECT_FALSE(list.any_match_upper("WWW.EVIL.TEST/X"));
  list.clear();
  EXPECT_EQ(list.size(), 0u);
}

TEST(WordList, CountsAWordOnlyAtItsFirstOccurrenceBetweenBoundaries) {
  struct Case {
    const char* url;
    bool refused;
  };
  const Case cases[] = {
      {"A.xyz.C/", true},       {"xyz.C", true},          {"A.C/xyz?q=1", true},
      {"A.C/%xyz%", true},      {"A.C/xyz", true},        {"A.bxyz.C", false},
      {"A.C/xyzw.htm", false},  {"A.bxyz.C/xyz", false},  // the first occurrence decides
      {"A.C/XYZ", true},        {"", false},
  };
  WordList words;
  words.assign({"xyz"});
  for (const Case& c : cases) {
    std::string upper = upper_ascii(c.url);
    EXPECT_EQ(words.any_counts_upper(upper), c.refused) << c.url;
    EXPECT_EQ(word_counts_upper(upper, "XYZ"), c.refused) << c.url;
  }
}

TEST(WordList, AnswersAsTryingEveryWordInTurn) {
  std::mt19937 rng(777);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> list;
    for (int i = 0; i < 10; ++i) {
      std::string w = random_text(rng, "ab./", 5);
      // The random length may be 0, and this comparison leaves empty words out.
      if (!w.empty()) list.push_back(w);
    }
    WordList words;
    words.assign(list);
    for (int j = 0; j < 40; ++j) {
      std::string url = random_text(rng, "AB./?%", 20);
      bool expected = false;
      // The single-word function needs the word in upper case too; the list took it in lower case.
      for (const std::string& w : list) expected = expected || word_counts_upper(url, upper_ascii(w));
      ASSERT_EQ(words.any_counts_upper(url), expected) << "url " << url;
    }
  }
}

TEST(WordList, WordsAreCutTo255Characters) {
  WordList words;
  words.assign({std::string(300, 'w')});
  // This pins the cut from both sides: a longer word would not fit in 255 Ws, and a shorter one
  // would be followed by another W, which is no boundary.
  EXPECT_TRUE(words.any_counts_upper("A/" + std::string(255, 'W')));
  EXPECT_FALSE(words.any_counts_upper("A/" + std::string(254, 'W')));
}

}  // namespace
}  // namespace qp
