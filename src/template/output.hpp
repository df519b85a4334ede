#pragma once
// The executor writes a page into the buffer that response writers also use, so that a
// finished page can pass to the connection without a copy.
#include "util/output_buffer.hpp"

namespace tmpl {

using Output = util::OutputBuffer;
using util::CopyShort;
using util::MoveWord;

}  // namespace tmpl
