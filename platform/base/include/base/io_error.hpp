// An I/O failure as every module reports one: the system's text, and the
// errno where one is known (ENOENT tells a missing file from a broken disk).
#pragma once

#include <string>
#include <string_view>

namespace tarnelo::base {

struct IoError {
  std::string text;
  int errnum = 0;
  friend bool operator==(const IoError&, const IoError&) = default;
};

// "<context>: <strerror> (os error <n>)", or without the context when empty.
IoError io_error_from_errno(int errnum, std::string_view context = {});

}  // namespace tarnelo::base
