#include "sqlite/page_size.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <string>

namespace tarnelo::platform::sqlite {

Result<void> use_page_size(Database& db, int bytes) {
  if (auto r = db.exec("PRAGMA page_size = " + std::to_string(bytes)); !r) return r;
  // The size in force: the asked one for a new file, the file's own else.
  auto size = db.query_int("PRAGMA page_size");
  TARNELO_TRY(size);
  constexpr std::int64_t kWalBytes = 4 << 20;
  const std::int64_t pages = std::max<std::int64_t>(1, kWalBytes / std::max<std::int64_t>(512, size->value_or(4096)));
  return db.exec("PRAGMA wal_autocheckpoint = " + std::to_string(pages));
}

}  // namespace tarnelo::platform::sqlite
