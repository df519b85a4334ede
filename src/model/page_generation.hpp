#pragma once
// What caches of pages go by: a number that changes with every save of a page. A save
// through this process changes it at once; a save by another instance of the program on
// the same database changes it within sessions.recheckSeconds (5 s by default), when a
// request reads the database's change marker, the `page_state` row's version.
#include <cstdint>

#include "util/error.hpp"

namespace model {

// The current generation. At most once a recheck interval, the caller also reads the
// change marker (a short query); a failure to read it changes nothing.
std::uint64_t PagesGeneration();

// A save of a page through this process was committed.
void NotePagesChanged();

// Something that lists of pages show changed outside a save (a tag's name or flag):
// NotePagesChanged, and the change marker raised for the other instances. A failure to
// raise it is returned; this instance knows of the change in any case.
util::Status MarkPagesChanged();

// Tests: the next call of PagesGeneration reads the change marker.
void RecheckPagesSoon();

}  // namespace model
