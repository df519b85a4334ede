#pragma once
#include "model/time.hpp"

namespace model {

// The earliest date of a page, 1753-01-01T00:00:00Z; set by Init at start-up.
extern ZonedTime PageMinDate;

void Init();

}  // namespace model
