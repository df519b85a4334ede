#pragma once
#include <string>

namespace util {

// The working directory: PWD when it names the same directory as ".", else the
// physical path; empty when neither can be determined.
std::string WorkingDirectory();

}  // namespace util
