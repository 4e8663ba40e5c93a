// What the server API and transfer tests share: a loopback fake server with
// the vault file API and a signed-in device, an HttpSyncServer on it, a
// vault copy with its store open, a sync.db, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "contracts/chunker.hpp"
#include "base/log.hpp"
#include "support/fake_api.hpp"
#include "support/fake_server.hpp"
#include "support/fake_vault_files.hpp"
#include "support/process.hpp"
#include "support/test_helpers.hpp"
#include "syncclient/http.hpp"
#include "syncclient/state.hpp"
#include "syncclient/transfer.hpp"
#include "test_files.hpp"
#include "vaultstore/store.hpp"

namespace tarnelo::syncclient::testing {

namespace fs = std::filesystem;
using tarnelo::testing::FakeApi;
using tarnelo::testing::FakeRequest;
using tarnelo::testing::FakeResponse;
using tarnelo::testing::FakeRole;
using tarnelo::testing::FakeServer;
using tarnelo::testing::FakeVaultFiles;
using tarnelo::testing::Fault;
using tarnelo::testing::TempDir;
using tarnelo::testing::VaultEndpoint;

using tarnelo::testing::random_bytes;

// The prefix of `bytes` that holds exactly its first `n` chunks (the cut rule
// looks only at a chunk's own bytes, so the prefix cuts the same way).
inline std::string first_chunks(const std::string& bytes, std::size_t n) {
  auto chunked = contracts::chunk_ref_list(bytes);
  std::size_t size = 0;
  for (std::size_t k = 0; k < n && k < chunked.chunks.size(); ++k) size += chunked.chunks[k].size;
  return bytes.substr(0, size);
}

inline std::string text(const SyncError& e) { return sync_error_text(e); }
template <class T>
std::string text(const SyncResult<T>& r) {
  return r ? std::string("<ok>") : sync_error_text(r.error());
}

// Counts renewals; answers the scripted outcome.
struct TokenScript {
  std::atomic<int> renewals{0};
  std::string current = "tok-1";
  SyncResult<std::optional<std::string>> answer = std::optional<std::string>();
};

inline std::shared_ptr<DeviceTokenSource> scripted_source(std::shared_ptr<TokenScript> script) {
  return make_token_source([script] { return script->current; },
                           [script](const std::string&) {
                             ++script->renewals;
                             return script->answer;
                           });
}

// A fake server with the vault file API and one owner signed in.
struct ServerFixture {
  FakeServer server;
  FakeApi api{server};
  FakeVaultFiles files{server, &api};
  std::string vault_text = files.add_vault();
  contracts::VaultId vault = *contracts::VaultId::parse(vault_text);
  std::string token = api.mint_session("ann");
  std::shared_ptr<const platform::http::Client> client = *platform::http::Client::create();
  std::shared_ptr<HttpSyncServer> sync;

  ServerFixture() {
    files.set_role(vault_text, api.account_by_name("ann")->user_id, FakeRole::Owner);
    std::string t = token;
    sync = std::make_shared<HttpSyncServer>(client, server.base_url(), vault, make_token_source([t] { return t; }, {}));
  }
  ~ServerFixture() { server.stop(); }

  // Waits until no request is being handled, so the log holds everything an
  // earlier, cancelled call left behind before a test clears it.
  void settle() const {
    for (int i = 0; i < 500 && server.in_flight() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::vector<tarnelo::testing::LoggedRequest> requests(VaultEndpoint e) const {
    return server.requests(FakeVaultFiles::method(e), FakeVaultFiles::pattern(e));
  }
};

// A vault copy with its store open, and its sync.db.
struct CopyFixture : ServerFixture {
  TempDir tmp;
  fs::path root = tmp.path() / "copy";
  std::shared_ptr<vaultstore::StoreRegistry> stores = vaultstore::new_store_registry();
  SyncState state;

  CopyFixture() {
    fs::create_directories(root);
    auto opened = vaultstore::open_and_register(*stores, vault, root);
    EXPECT_TRUE(opened) << (opened ? "" : contracts::store_error_text(opened.error()));
    auto s = open_sync_db(tmp.path() / "sync.db");
    EXPECT_TRUE(s) << (s ? "" : sync_error_text(s.error()));
    if (s) state = *s;
  }

  // A file written through the store, as the user's edit would be.
  void local_write(std::string_view path, std::string_view bytes) {
    auto w = stores->write_store_file(vault, path, vaultstore::content_from_text(bytes), {});
    ASSERT_TRUE(w) << contracts::store_error_text(w.error());
  }

  SyncResult<std::optional<DownloadReport>> download(std::string_view path) {
    vaultstore::WriteOptions options;
    options.origin = vaultstore::ChangeOrigin::replica();
    return download_file_chunks(sync, *stores, vault, state, path, std::move(options));
  }

  std::vector<std::string> staged() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(vaultstore::staged_chunks_dir(root), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

using tarnelo::testing::LogCapture;

}  // namespace tarnelo::syncclient::testing
