#pragma once
// Internal to the database layer: one statement sent on a connection that the caller
// holds, shared by the handle's own operations and by transactions.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "db/arg.hpp"
#include "db/connection.hpp"
#include "db/row_source.hpp"
#include "util/error.hpp"

namespace db {

// Runs a statement on `connection` and gives the rows the server reports as changed; a
// result set it yields is discarded.
util::Result<std::uint64_t> ExecOn(Connection& connection, std::string_view statement,
                                   std::span<const Arg> args);

// Runs a query on `connection`; its rows arrive through the source, which keeps the
// connection busy until it is destroyed.
util::Result<std::unique_ptr<RowSource>> QueryOn(Connection& connection, std::string_view statement,
                                                 std::span<const Arg> args);

}  // namespace db
