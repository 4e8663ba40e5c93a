// Views of the fake vault file API that the two-device sync tests compare
// the copies with: the server's whole file tree, and the 422 body the fake
// gives when it lost chunks.
#pragma once

#include "support/fake_vault_files.hpp"

#include <map>
#include <string>

namespace tarnelo::testing {

// Every file the server holds now, path → bytes (rebuilt from the journal,
// read from the chunk store). A file whose chunks are gone maps to "<lost>".
std::map<std::string, std::string> server_tree(const FakeVaultFiles& files, const std::string& vault);

// The device id behind a session token of `api`; empty when none.
std::string device_of_token(const FakeApi& api, const std::string& token);

// The error body of a commit that names chunks the server does not have.
std::string missing_chunks_body();

}  // namespace tarnelo::testing
