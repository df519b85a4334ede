#include "model/search_query.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "util/unicode.hpp"

namespace model {
namespace {

// InnoDB's default stopwords of three letters or more (the shorter ones are not indexed
// anyway). A server set up with its own stopword table differs; then such words find
// nothing, and the reader is told no more than that nothing matched.
constexpr std::array<std::string_view, 18> kStopwords = {"about", "are", "com",  "for",  "from", "how",
                                                         "that",  "the", "this", "was",  "what", "when",
                                                         "where", "who", "will", "with", "und",  "www"};

constexpr std::size_t kMinWord = 3;   // innodb_ft_min_token_size's default
constexpr std::size_t kMaxWord = 84;  // innodb_ft_max_token_size's default
constexpr std::size_t kMaxTerms = 20;

// Letters, digits, marks and "_": what the index's parser takes as parts of a word.
bool IsWordCharacter(UChar32 c) {
  if (c == '_') return true;
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK)) != 0;
}

struct Word {
  std::string text;
  std::size_t characters = 0;
};

bool Indexed(const Word& word) {
  if (word.characters < kMinWord || word.characters > kMaxWord) return false;
  const std::string lower = util::unicode::ToLower(word.text);
  return std::find(kStopwords.begin(), kStopwords.end(), lower) == kStopwords.end();
}

}  // namespace

SearchQuery ParseSearch(std::string_view text) {
  SearchQuery query;
  const auto characters = util::unicode::CountCharacters(text);
  if (!characters) {
    query.problem = SearchQuery::Problem::kNotText;
    return query;
  }
  if (*characters > kSearchCharacters) {
    query.problem = SearchQuery::Problem::kTooLong;
    return query;
  }

  // Splits into words, each in or outside quotes; a quote left open ends with the text.
  std::vector<std::vector<Word>> groups;  // a phrase, or one word outside quotes
  std::vector<Word> phrase;
  Word word;
  bool quoted = false, any = false;
  auto end_word = [&] {
    if (word.characters == 0) return;
    any = true;
    if (quoted) {
      phrase.push_back(std::move(word));
    } else {
      groups.push_back({std::move(word)});
    }
    word = Word{};
  };
  auto end_phrase = [&] {
    if (!phrase.empty()) groups.push_back(std::move(phrase));
    phrase.clear();
  };
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (IsWordCharacter(c)) {
      word.text.append(text.substr(start, i - start));
      ++word.characters;
      continue;
    }
    end_word();
    if (c == '"') {
      if (quoted) end_phrase();
      quoted = !quoted;
    }
  }
  end_word();
  end_phrase();
  if (!any) {
    query.problem = SearchQuery::Problem::kEmpty;
    return query;
  }

  std::size_t terms = 0;
  for (const auto& group : groups) {
    const bool findable = std::any_of(group.begin(), group.end(), Indexed);
    if (!findable || terms == kMaxTerms) {
      for (const auto& w : group) query.left_out.push_back(w.text);
      continue;
    }
    ++terms;
    if (!query.expression.empty()) query.expression += ' ';
    if (group.size() == 1) {
      query.expression += "+" + group[0].text;
      continue;
    }
    query.expression += "+\"";
    for (std::size_t k = 0; k < group.size(); ++k) {
      if (k > 0) query.expression += ' ';
      query.expression += group[k].text;
    }
    query.expression += '"';
  }
  if (query.expression.empty()) query.problem = SearchQuery::Problem::kNothingToFind;
  return query;
}

}  // namespace model
