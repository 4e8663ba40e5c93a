// The name of a conflict copy: the local version of a file kept beside the
// version that replaces it, as the sync engine and the store make them.
//
//   notes/Plan.md, "laptop", 2024-05-01 14:30, 1  →  notes/Plan (conflict from laptop 2024-05-01 1430).md
//   the same, counter 2                           →  notes/Plan (conflict from laptop 2024-05-01 1430 2).md
//   archive.tar.gz → archive.tar (conflict from …).gz     README → README (conflict from …)
//
// The device name is cleaned first so that the result is a valid vault path
// ('/', ':', '?' and the like become '-', leading dots go, long names are
// cut to 64 bytes), and a stem that would make the path too long is
// shortened. The error is the vault path rule the name still breaks.
#pragma once

#include "base/time.hpp"
#include "contracts/vault_path.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnelo::contracts {

// `local`: the local wall-clock time (UTC plus the zone's offset).
tl::expected<std::string, PathError> conflict_copy_name(std::string_view path, std::string_view device,
                                                        base::Timestamp local, std::uint32_t counter);

// Now as the local wall clock reads it: UTC plus the zone's offset.
base::Timestamp local_wall_now();

}  // namespace tarnelo::contracts
