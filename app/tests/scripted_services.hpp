// The program's services with parts a test puts in: each member left empty
// does what ProgramServices does; one a test sets replaces that call for the
// state built with this object only. Set them before the calls they replace
// run (they are read without a lock).
#pragma once

#include "app/start.hpp"

#include <functional>

namespace tarnelo::app::testing {

// Puts an optional hook in front of each service call it overrides. An override first tests its
// hook: if one is set, the hook's result is the call's result and the base is not run, otherwise
// the call goes on to ProgramServices with the same arguments. A hook that should add to the real
// work, not replace it, has to call the ProgramServices method itself.
struct ScriptedServices : ProgramServices {
  std::function<void(AppState&)> on_refresh_vault_list;
  std::function<void(AppState&)> on_spawn_account_list_sync;
  std::function<void(AppState&, const std::string& url)> on_ensure_app_tunnel;
  std::function<void(AppState&, const std::string& url)> on_forget_app_tunnel;
  std::function<ShellResult<std::shared_ptr<MessagingAccount>>(AppState&, const std::string& url)>
      on_messaging_account;
  std::function<ShellResult<void>(AppState&, const VaultRecord&)> on_open_local_copy;
  std::function<void(AppState&, const Ulid&)> on_first_sync;
  // A hook's nullopt is handed to the caller as the answer; it does not mean "ask ProgramServices
  // instead".
  std::function<std::optional<nlohmann::json>(AppState&, const OpenCopy&)> on_removed_copy_status;
  // The copy comes by reference to the caller's shared_ptr, so a hook that keeps it past the call
  // must copy the pointer.
  std::function<bool(AppState&, const std::shared_ptr<OpenCopy>&)> on_wipe_open_copy;
  std::function<void(FolderReply::Sender)> on_pick_folder;
  std::function<void()> on_show_window;

  void refresh_vault_list(AppState& state) override {
    if (on_refresh_vault_list) return on_refresh_vault_list(state);
    // The qualified name skips virtual dispatch; a plain call would enter this override again and
    // recurse without end.
    ProgramServices::refresh_vault_list(state);
  }
  void spawn_account_list_sync(AppState& state) override {
    if (on_spawn_account_list_sync) return on_spawn_account_list_sync(state);
    ProgramServices::spawn_account_list_sync(state);
  }
  void ensure_app_tunnel(AppState& state, const std::string& url) override {
    if (on_ensure_app_tunnel) return on_ensure_app_tunnel(state, url);
    ProgramServices::ensure_app_tunnel(state, url);
  }
  void forget_app_tunnel(AppState& state, const std::string& url) override {
    if (on_forget_app_tunnel) return on_forget_app_tunnel(state, url);
    ProgramServices::forget_app_tunnel(state, url);
  }
  ShellResult<std::shared_ptr<MessagingAccount>> messaging_account(AppState& state, const std::string& url) override {
    // A failed result from the hook is returned as it is, with no second try through the base.
    if (on_messaging_account) return on_messaging_account(state, url);
    return ProgramServices::messaging_account(state, url);
  }
  ShellResult<void> open_local_copy(AppState& state, const VaultRecord& record) override {
    if (on_open_local_copy) return on_open_local_copy(state, record);
    return ProgramServices::open_local_copy(state, record);
  }
  void first_sync(AppState& state, const Ulid& vault) override {
    if (on_first_sync) return on_first_sync(state, vault);
    ProgramServices::first_sync(state, vault);
  }
  std::optional<nlohmann::json> removed_copy_status(AppState& state, const OpenCopy& copy) override {
    if (on_removed_copy_status) return on_removed_copy_status(state, copy);
    return ProgramServices::removed_copy_status(state, copy);
  }
  bool wipe_open_copy(AppState& state, const std::shared_ptr<OpenCopy>& copy) override {
    if (on_wipe_open_copy) return on_wipe_open_copy(state, copy);
    return ProgramServices::wipe_open_copy(state, copy);
  }
  void pick_folder(FolderReply::Sender reply) override {
    // Both branches move the reply, but the return here means just one of them runs, so it is
    // never passed on after being moved from.
    if (on_pick_folder) return on_pick_folder(std::move(reply));
    ProgramServices::pick_folder(std::move(reply));
  }
  void show_window() override {
    // No state is passed here, so a hook has to capture whatever it records into.
    if (on_show_window) return on_show_window();
    ProgramServices::show_window();
  }
};

}  // namespace tarnelo::app::testing
