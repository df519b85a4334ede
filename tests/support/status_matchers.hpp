#pragma once
// EXPECT_THAT(status, IsOk()) for util::Status and util::Result<T>: a failure prints the
// error's message, where EXPECT_TRUE(x.ok()) would print only "false".
#include <gmock/gmock.h>

#include <ostream>

#include "util/error.hpp"

namespace util {

// How gtest prints these values in a failure.
inline void PrintTo(const Error& error, std::ostream* os) { *os << "error \"" << error.message << "\""; }

template <class T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  if (result.ok()) {
    *os << "ok";
  } else {
    PrintTo(result.error(), os);
  }
}

}  // namespace util

namespace testsupport {

class IsOkMatcher {
 public:
  bool MatchAndExplain(const util::Status& status, ::testing::MatchResultListener*) const {
    return !status;
  }
  template <class T>
  bool MatchAndExplain(const util::Result<T>& result, ::testing::MatchResultListener*) const {
    return result.ok();
  }
  void DescribeTo(std::ostream* os) const { *os << "is ok"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "is an error"; }
};

// Matches a util::Status that holds no error and a util::Result that holds a value; on a
// mismatch the value's printer (PrintTo above) shows the message.
inline ::testing::PolymorphicMatcher<IsOkMatcher> IsOk() { return ::testing::MakePolymorphicMatcher(IsOkMatcher()); }

}  // namespace testsupport
