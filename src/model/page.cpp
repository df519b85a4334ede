#include "model/page.hpp"

namespace model {

ZonedTime PageMinDate;

void Init() {
  // A fixed, valid text: the parse cannot fail.
  if (auto parsed = ParseRFC3339("1753-01-01T00:00:00Z")) PageMinDate = *parsed;
}

}  // namespace model
