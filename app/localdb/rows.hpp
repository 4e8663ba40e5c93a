// Statement steps shared by the local database operations: each failure
// becomes the "local database: …" error.
#pragma once

#include "app/localdb/local_db.hpp"
#include "base/try.hpp"

#include <vector>

namespace tarnelo::app {

inline ShellResult<platform::sqlite::Statement> prepare_local(platform::sqlite::Database& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st) return contracts::unexpected(to_shell_error(st.error()));
  return std::move(*st);
}

inline ShellResult<void> run_local(platform::sqlite::Statement& st) {
  if (auto r = st.run(); !r) return contracts::unexpected(to_shell_error(r.error()));
  return {};
}

// Every remaining row through map_row, in order; the first failure ends the
// read and no partial list is answered.
template <class T, class F>
ShellResult<std::vector<T>> collect_rows(platform::sqlite::Statement& st, F&& map_row) {
  std::vector<T> out;
  for (;;) {
    auto row = st.step();
    if (!row) return contracts::unexpected(to_shell_error(row.error()));
    if (!*row) return out;
    ShellResult<T> item = map_row(st);
    TARNELO_TRY(item);
    out.push_back(std::move(*item));
  }
}

}  // namespace tarnelo::app
