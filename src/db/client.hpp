#pragma once
// Internal to the database layer: readiness of the MariaDB client library.

namespace db {

// Call before using the client library on the calling thread: initialises the library
// once per process and the thread's own client state once per thread (released when the
// thread ends). Cheap after the first call on a thread.
void UseClientOnThisThread();

}  // namespace db
