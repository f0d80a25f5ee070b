// store/conn.h: what the accessor needs from a database client (internal).
//
// One Conn is one session with the server, used by one thread at a time. A Statement is
// prepared on the server once and run any number of times with bound parameters; its rows
// arrive one by one and every value is text (NULL is nullopt).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace db::internal {

using Param = std::variant<std::string, std::int64_t>;
using Row = std::vector<std::optional<std::string>>;
// Called for each row; an error stops the fetch and is returned by Run.
using RowFn = std::function<base::Error(const Row&)>;

class Statement {
 public:
  virtual ~Statement() = default;
  // Runs the statement with `params` bound to its "?" in order. Rows go to `on_row`; the
  // status after the last row is checked, so a dropped connection or a time-out mid-result
  // is an error, never an early end. Returns the number of rows changed (0 for a query).
  virtual base::Result<std::uint64_t> Run(std::span<const Param> params, const RowFn& on_row) = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual base::Result<std::unique_ptr<Statement>> Prepare(std::string_view sql) = 0;
  // True once the session has failed in a way that makes it unusable.
  virtual bool Broken() const = 0;
};

}  // namespace db::internal
