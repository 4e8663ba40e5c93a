// How many files a copy's index records, without listing them.
#pragma once

#include "vaultstore/index.hpp"

#include <cstdint>

namespace tarnelo::vaultstore {

// Every row of the index is a file; folders are implied by the paths.
StoreResult<std::uint64_t> count_file_rows(IndexDb& index);

}  // namespace tarnelo::vaultstore
