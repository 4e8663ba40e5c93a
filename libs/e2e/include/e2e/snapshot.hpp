// The state snapshot: the whole MLS storage map as one byte string, sealed
// into e2e_state.data. All integers are unsigned 64-bit big-endian:
//
//   "tnmls01\n" | N | N × ( K | V | key (K bytes) | value (V bytes) )
//
// Entries are written in ascending byte order of their keys, so saving an
// unchanged state gives the same plaintext. An empty map is 16 bytes.
#pragma once

#include "e2e/sealed.hpp"

#include <map>
#include <utility>

namespace tarnelo::e2e {

using StorageMap = std::map<Bytes, Bytes>;

inline constexpr std::size_t kSnapshotPresize = 65536;

Bytes write_snapshot(const StorageMap& entries);
// The snapshot appended to `out`, which is grown once to hold it and
// `room_after` bytes more.
void append_snapshot(const StorageMap& entries, Bytes& out, std::size_t room_after = 0);
// Invalid "MLS state snapshot" for a bad magic or any shortfall; bytes after
// the last entry are ignored and a key given twice keeps its later value.
E2eResult<StorageMap> restore_snapshot(ByteView plaintext);

}  // namespace tarnelo::e2e
