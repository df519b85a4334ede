/*
 * Readies the MariaDB client library, process first and thread second, because mysql_thread_init
 * relies on the library being initialised already.
 */
#include "db/client.hpp"

#include <mysql.h>

#include <mutex>

namespace db {
namespace {

struct ThreadState {
  ThreadState() { mysql_thread_init(); }
  ~ThreadState() { mysql_thread_end(); }
};

}  // namespace

void UseClientOnThisThread() {
  static std::once_flag library_ready;
  std::call_once(library_ready, [] { mysql_library_init(0, nullptr, nullptr); });
  thread_local ThreadState state;
  (void)state;
}

}  // namespace db
