// The search group: the `search` command (the local side of it is in
// app/search/local.hpp).
//
// A search splits its target vaults into those with an open copy, searched
// in the copies' own indexes (state.search_indexes), and the rest, asked of
// their servers one after another (GET /vaults/{id}/search). The hits of
// both are merged by score, stable, local hits first among equals, and cut
// to the limit. A server that fails leaves no trace; a local failure ends
// the command before any server is asked.
//
// Threads: the command body blocks (index queries on the blocking pool,
// server calls one at a time); no lock is held across either.
#pragma once

#include "app/search/local.hpp"
#include "app/state/app_state.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::app {


}  // namespace tarnelo::app
