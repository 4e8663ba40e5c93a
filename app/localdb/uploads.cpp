#include "app/localdb/uploads.hpp"

#include "app/localdb/rows.hpp"
#include "base/try.hpp"

namespace tarnelo::app {

namespace sqlite = platform::sqlite;
using contracts::unexpected;

ShellResult<UploadInfo> insert_upload(const LocalDb& db, std::string id, std::string conversation, std::string name,
                                      std::string mime, std::vector<std::uint8_t> bytes) {
  auto done = with_local_db<void>(db, [&](sqlite::Database& c) -> ShellResult<void> {
    std::string at = local_db_now();
    auto st = prepare_local(c, "INSERT INTO uploads (id, conversation, name, mime, bytes, at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    TARNELO_TRY(st);
    st->bind(1, id).bind(2, conversation).bind(3, name).bind(4, mime).bind_blob(5, bytes).bind(6, at);
    return run_local(*st);
  });
  TARNELO_TRY(done);
  return UploadInfo{std::move(id), std::move(name), std::move(mime), bytes.size()};
}

ShellResult<std::vector<Upload>> list_uploads(const LocalDb& db, std::string conversation) {
  using List = std::vector<Upload>;
  return with_local_db<List>(db, [&](sqlite::Database& c) -> ShellResult<List> {
    // rowid grows with every insert: storage order, whatever `at` says.
    auto st = prepare_local(c, "SELECT id, name, mime, bytes FROM uploads WHERE conversation = ?1 ORDER BY rowid");
    TARNELO_TRY(st);
    st->bind(1, conversation);
    return collect_rows<Upload>(*st, [](const sqlite::Statement& row) -> ShellResult<Upload> {
      auto id = column_text(row, 0);
      TARNELO_TRY(id);
      auto name = column_text(row, 1);
      TARNELO_TRY(name);
      auto mime = column_text(row, 2);
      TARNELO_TRY(mime);
      auto bytes = column_blob(row, 3);
      TARNELO_TRY(bytes);
      return Upload{std::move(*id), std::move(*name), std::move(*mime), std::move(*bytes)};
    });
  });
}

}  // namespace tarnelo::app
