#pragma once
// What a reader types into the search box, made into a full-text query that MariaDB's
// InnoDB index answers: every word must occur, "words in quotes" as a phrase. Only word
// characters reach the query, so no input can change its syntax. Words that the index
// does not hold (shorter than three characters, longer than 84, or on InnoDB's default
// list of stopwords such as "the") are left out of the required words, since requiring
// one would find nothing; inside a phrase they stay.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace model {

inline constexpr std::size_t kSearchCharacters = 200;

struct SearchQuery {
  enum class Problem {
    kNone,
    kEmpty,          // nothing but blanks
    kTooLong,        // over kSearchCharacters characters
    kNotText,        // not valid UTF-8
    kNothingToFind,  // only words that the index does not hold
  };
  Problem problem = Problem::kNone;
  // For MATCH (...) AGAINST (? IN BOOLEAN MODE); empty unless problem is kNone.
  std::string expression;
  // The words left out, as typed.
  std::vector<std::string> left_out;
};

SearchQuery ParseSearch(std::string_view text);

}  // namespace model
