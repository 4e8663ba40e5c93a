// Files attached to the device's conversations, stored whole in `uploads`.
//
// The list is in the order the uploads were stored. The chat mirror counts
// positions in it between runs (mirror.hpp), so it must never change after
// the fact: it is ordered by rowid alone, which a clock stepping back cannot
// reorder.
#pragma once

#include "app/localdb/local_db.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tarnelo::app {

struct Upload {
  std::string id;
  std::string name;
  std::string mime;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Upload&, const Upload&) = default;
};

// What insert_upload answers: {"id","name","mime","bytes"} to the UI.
struct UploadInfo {
  std::string id;
  std::string name;
  std::string mime;
  std::uint64_t bytes = 0;
  friend bool operator==(const UploadInfo&, const UploadInfo&) = default;
};

// An id already stored, or a conversation without a row, is refused and
// nothing is stored.
ShellResult<UploadInfo> insert_upload(const LocalDb& db, std::string id, std::string conversation, std::string name,
                                      std::string mime, std::vector<std::uint8_t> bytes);

ShellResult<std::vector<Upload>> list_uploads(const LocalDb& db, std::string conversation);

}  // namespace tarnelo::app
