// The vault group: vaults_list, vault_create, vault_add_copy, vault_forget,
// vault_pick_folder, and the sharing commands vault_sharing, vault_invite,
// vault_member_set and vault_member_server_set.
//
// Commands that change the vault records change them under the records'
// write lock and write vaults.json before the lock is released; no lock is
// held across a server request. Sharing commands pass the server's JSON
// through and leave role checks to the server.
#include "app/commands/mod.hpp"
#include "base/excerpt.hpp"
#include "app/messages/frame.hpp"
#include "app/profiles/account_lists.hpp"
#include "app/open_and_notify.hpp"
#include "app/servers/server_calls.hpp"
#include "app/templates.hpp"
#include "app/vaults/copies.hpp"
#include "app/state/marker.hpp"
#include "app/vaults/records.hpp"
#include "app/vaults/refresh.hpp"
#include "app/vaults/runtime.hpp"
#include "base/atomic_file.hpp"
#include "base/codec.hpp"
#include "contracts/conversions.hpp"
#include "base/log.hpp"
#include "base/try.hpp"

#include <filesystem>
#include <set>

namespace tarnelo::app {

namespace json = base::json;
namespace fs = std::filesystem;
using contracts::unexpected;

namespace {

constexpr std::string_view kVaultCommandsLog = "tarnelo_lib::commands::vaults";

struct CreateArgs {
  std::string server;
  std::string name;
  std::optional<std::string> template_id;
  // The folder the new vault's copy is to live in, when the caller attaches
  // one next: checked here, before the server makes a vault no folder takes.
  std::optional<std::string> path;
  static constexpr std::string_view json_name = "CreateArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("server", &CreateArgs::server), json::field("name", &CreateArgs::name),
                      json::field("template", &CreateArgs::template_id), json::field("path", &CreateArgs::path)};
  }
};

struct AddCopyArgs {
  std::string vault;
  std::optional<std::string> path;
  static constexpr std::string_view json_name = "AddCopyArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &AddCopyArgs::vault), json::field("path", &AddCopyArgs::path)};
  }
};

struct VaultsVaultArgs {
  std::string vault;
  static constexpr std::string_view json_name = "VaultArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("vault", &VaultsVaultArgs::vault)}; }
};

struct InviteArgs {
  std::string vault;
  std::string mode;
  std::string role;
  static constexpr std::string_view json_name = "InviteArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &InviteArgs::vault), json::field("mode", &InviteArgs::mode),
                      json::field("role", &InviteArgs::role)};
  }
};

struct MemberSetArgs {
  std::string vault;
  std::string user;
  std::string role;
  static constexpr std::string_view json_name = "MemberSetArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &MemberSetArgs::vault), json::field("user", &MemberSetArgs::user),
                      json::field("role", &MemberSetArgs::role)};
  }
};

struct MemberServerArgs {
  std::string vault;
  bool enabled = false;
  static constexpr std::string_view json_name = "MemberServerArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &MemberServerArgs::vault),
                      json::field("enabled", &MemberServerArgs::enabled)};
  }
};

ShellResult<Ulid> vault_id(std::string_view text) {
  auto id = Ulid::parse(text);
  if (!id) return unexpected(contracts::bad_request_error("not a vault id: " + base::argument_excerpt(text)));
  return *id;
}

ShellResult<VaultRecord> record_of(AppState& state, std::string_view text) {
  auto id = vault_id(text);
  TARNELO_TRY(id);
  return find_vault_record(state, *id);
}

std::string vault_path(const Ulid& id) { return "/vaults/" + id.str(); }

// The rules a folder named for the copy of `vault` must pass before it is
// attached. Only a marker naming another vault stops it; an unreadable one
// is taken as no marker.
ShellResult<void> check_attach_folder(const AppState& state, const Ulid& vault, const std::string& path) {
  TARNELO_TRY(check_copy_folder(state, vault, path));
  std::error_code ec;
  if (!fs::is_directory(fs::path(path), ec)) return unexpected(contracts::bad_request_error("that folder does not exist"));
  auto marker = read_vault_yaml(fs::path(path));
  if (marker && *marker && (*marker)->id != vault)
    return unexpected(contracts::bad_request_error("that folder holds another vault (" + (*marker)->name + ")"));
  return {};
}

// What attaching a copy may make on disk, noted before it: a failed attach
// removes what was not there before (the copy's own state and its marker
// folder in the chosen folder) and nothing else.
class AttachLeftovers {
 public:
  AttachLeftovers(const AppState& state, const Ulid& vault, const fs::path& folder)
      : marker_dir_(folder / ".tarnelo"), state_dir_(vault_state_dir(state.data_dir, vault)) {
    std::error_code ec;
    marker_existed_ = fs::exists(fs::symlink_status(marker_dir_, ec));
    state_existed_ = fs::exists(fs::symlink_status(state_dir_, ec));
    for (auto it = fs::directory_iterator(state_dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      state_entries_.insert(it->path().filename());
  }

  void remove_new() const {
    std::error_code ec;
    if (!marker_existed_) fs::remove_all(marker_dir_, ec);
    if (!state_existed_) {
      fs::remove_all(state_dir_, ec);
      return;
    }
    std::vector<fs::path> added;
    for (auto it = fs::directory_iterator(state_dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (!state_entries_.contains(it->path().filename())) added.push_back(it->path());
    for (const auto& p : added) fs::remove_all(p, ec);
  }

 private:
  fs::path marker_dir_;
  fs::path state_dir_;
  bool marker_existed_ = false;
  bool state_existed_ = false;
  std::set<fs::path> state_entries_;
};

// --- the vault list and its records ---

ShellResult<nlohmann::json> vaults_list(AppState& state, Empty) {
  // Whatever the servers said (or did not say), the list is answered.
  (void)refresh_vault_list(state);
  nlohmann::json list = nlohmann::json::array();
  for (const VaultRecord& r : vault_records(state)) {
    nlohmann::json entry = vault_list_entry_json(r);
    // Still "copy": the device keeps one; but it did not open, and the
    // vault's commands reach its server meanwhile.
    if (r.local_path)
      if (auto why = unopened_copy_reason(state, r.id)) entry["copyNotOpened"] = *why;
    list.push_back(std::move(entry));
  }
  return list;
}

ShellResult<nlohmann::json> vault_create(AppState& state, CreateArgs args) {
  auto server = contracts::server_url_error(args.server);
  TARNELO_TRY(server);
  // The vault does not exist yet, so no record is its own and any marker is
  // another vault's.
  if (args.path) TARNELO_TRY(check_attach_folder(state, Ulid{}, *args.path));
  nlohmann::json body = {{"name", args.name}};
  if (args.template_id) {
    auto templates = builtin_templates();
    bool known = std::any_of(templates.begin(), templates.end(),
                             [&](const TemplateInfo& t) { return t.id == *args.template_id; });
    if (!known) return unexpected(contracts::bad_request_error("no vault template named " + base::argument_excerpt(*args.template_id)));
    body["template"] = *args.template_id;
  }
  auto answer = server_json(state, *server, "POST", "/vaults", body);
  TARNELO_TRY(answer);
  std::optional<Ulid> id;
  if (answer->is_object())
    if (auto i = answer->find("id"); i != answer->end() && i->is_string())
      if (auto parsed = Ulid::parse(i->get_ref<const std::string&>())) id = *parsed;
  if (!id) return unexpected(contracts::internal_error("the server returned no vault id"));

  VaultRecord record;
  record.id = *id;
  record.server = *server;
  record.summary = std::move(*answer);
  // The id of a vault another server holds replaces nothing of that vault:
  // its record, folder and copy stay with their own server.
  const Prefs prefs = registry_snapshot(state);
  ServerRecord account;
  account.url = *server;
  for (const ServerRecord& s : prefs.servers)
    if (names_server(record, s.url)) account = s;
  std::optional<std::string> holder;
  auto written = update_vault_records(state, [&](std::vector<VaultRecord>& list) {
    for (const VaultRecord& r : list)
      if (r.id == record.id && !may_change_record(r, account, prefs.servers)) {
        holder = r.server;
        return;
      }
    std::erase_if(list, [&](const VaultRecord& r) { return r.id == record.id; });
    list.push_back(record);
  });
  TARNELO_TRY(written);
  if (holder) {
    log::warn(kVaultCommandsLog, "created vault has the id of another server's vault",
              {{"vault", record.id.str()}, {"server", record.server}, {"holder", *holder}});
    return unexpected(contracts::internal_error("the server returned the id of a vault on another server"));
  }
  // The record as stored: a summary too deep for vaults.json lost members.
  if (auto stored = std::find_if(written->begin(), written->end(), [&](const VaultRecord& r) { return r.id == record.id; });
      stored != written->end())
    record = *stored;
  register_copy_entry(state, record);
  return vault_list_entry_json(record);
}

ShellResult<nlohmann::json> vault_add_copy(AppState& state, AddCopyArgs args) {
  auto id = vault_id(args.vault);
  TARNELO_TRY(id);
  auto record = find_vault_record(state, *id);
  TARNELO_TRY(record);
  if (record->local_path) return vault_list_entry_json(*record);

  std::string folder;
  if (args.path) {
    TARNELO_TRY(check_attach_folder(state, *id, *args.path));
    folder = *args.path;
  } else {
    folder = base::utf8_lossy(default_copy_folder(state, *id).string());
  }

  const AttachLeftovers leftovers(state, *id, fs::path(folder));
  // Opening a copy never makes its folder, so the default one is made here.
  if (!args.path)
    if (auto made = base::create_folders(fs::path(folder), 0777); !made) {
      leftovers.remove_new();
      return unexpected(contracts::to_shell_error(made.error()));
    }
  auto list = update_vault_records(state, [&](std::vector<VaultRecord>& records) {
    for (auto& r : records)
      if (r.id == *id) {
        r.local_path = folder;
        break;
      }
  });
  TARNELO_TRY(list);
  std::optional<VaultRecord> kept;
  for (const auto& r : *list)
    if (r.id == *id) {
      kept = r;
      break;
    }
  auto copy_record = record_or_vanished(std::move(kept));
  TARNELO_TRY(copy_record);

  if (auto opened = open_attached_copy(state, *copy_record); !opened) {
    // A folder the copy cannot live in (unwritable, not a real folder) or a
    // copy that cannot start: the vault stays without a copy, so the next
    // call tries again instead of answering the failed folder as attached.
    close_copy_and_join(state, *id);
    update_vault_records_or_log(state, "copy folder let go", [&](std::vector<VaultRecord>& records) {
      for (auto& r : records)
        if (r.id == *id && r.local_path == folder) r.local_path.reset();
    });
    leftovers.remove_new();
    return unexpected(opened.error());
  }
  start_first_sync(state, *id);
  spawn_account_list_sync(state);
  return vault_list_entry_json(*copy_record);
}

ShellResult<Done> vault_forget(AppState& state, VaultsVaultArgs args) {
  auto id = Ulid::parse(args.vault);
  if (!id) {
    TARNELO_TRY(forget_copy_files(state, args.vault));
    return Done{};
  }
  const std::shared_ptr<std::mutex> lock = copy_reopen_lock(state, *id);
  std::lock_guard one_at_a_time(*lock);
  TARNELO_TRY(forget_copy_files(state, args.vault));
  return Done{};
}

// The folder the user picked; null when none was (or no window can ask).
struct PickedFolder {
  std::optional<std::string> path;
  static constexpr std::string_view json_name = "Picked";
  static constexpr auto json_fields() { return std::tuple{json::field_or_null("path", &PickedFolder::path)}; }
};

ShellResult<PickedFolder> vault_pick_folder(AppState& state, Empty) {
  if (!desktop_running()) return PickedFolder{};
  auto [reply, answer] = FolderReply::make();
  state.shell->pick_folder(std::move(reply));
  auto got = answer.recv();
  if (!got) return unexpected(contracts::internal_error("folder picker closed"));
  return PickedFolder{*got};
}

// --- sharing ---

ShellResult<nlohmann::json> vault_sharing(AppState& state, VaultsVaultArgs args) {
  auto record = record_of(state, args.vault);
  TARNELO_TRY(record);
  auto members = server_json(state, record->server, "GET", vault_path(record->id) + "/members");
  TARNELO_TRY(members);
  auto invites = server_json(state, record->server, "GET", vault_path(record->id) + "/invites");
  return nlohmann::json{{"members", std::move(*members)},
                        {"invites", invites ? std::move(*invites) : nlohmann::json::array()}};
}

ShellResult<nlohmann::json> vault_invite(AppState& state, InviteArgs args) {
  auto record = record_of(state, args.vault);
  TARNELO_TRY(record);
  nlohmann::json body = {{"mode", args.mode}, {"role", args.role}};
  auto answer = server_json(state, record->server, "POST", vault_path(record->id) + "/invites", body);
  TARNELO_TRY(answer);
  nlohmann::json invite = answer->is_null() ? nlohmann::json::object() : std::move(*answer);
  if (!invite.is_object()) return unexpected(contracts::internal_error("the server's invite is not an object"));
  invite["mode"] = args.mode;
  invite["role"] = args.role;
  return invite;
}

ShellResult<Done> vault_member_set(AppState& state, MemberSetArgs args) {
  auto record = record_of(state, args.vault);
  TARNELO_TRY(record);
  // The user fills one path segment; only a real user id may, so no text
  // (such as "..") can make the request name another resource.
  auto user = contracts::parse_user_id(args.user);
  if (!user) return unexpected(contracts::bad_request_error(contracts::id_error_text(user.error())));
  std::string path = vault_path(record->id) + "/members/" + user_path_segment(args.user);
  auto answer = args.role == "none" ? server_json(state, record->server, "DELETE", path)
                                    : server_json(state, record->server, "PUT", path, nlohmann::json{{"role", args.role}});
  TARNELO_TRY(answer);
  return Done{};
}

ShellResult<Done> vault_member_server_set(AppState& state, MemberServerArgs args) {
  auto record = record_of(state, args.vault);
  TARNELO_TRY(record);
  Prefs prefs = registry_snapshot(state);
  if (prefs.servers.empty())
    return unexpected(contracts::not_found_error("this device is not enrolled on a server of its own"));
  const ServerRecord& own = prefs.servers.front();
  if (args.enabled) {
    if (own.url == record->server)
      return unexpected(contracts::bad_request_error("the vault already lives on your server"));
    auto posted = server_json(state, own.url, "POST", "/me/member-vaults",
                              nlohmann::json{{"ownerServer", record->server}, {"vault", record->id.str()}});
    TARNELO_TRY(posted);
  }
  auto written = update_vault_records(state, [&](std::vector<VaultRecord>& list) {
    for (auto& r : list)
      if (r.id == record->id) {
        r.member_server = args.enabled;
        break;
      }
  });
  TARNELO_TRY(written);
  return Done{};
}

}  // namespace

TARNELO_BODY(vaults_list, Empty, &vaults_list);
TARNELO_BODY(vault_create, CreateArgs, &vault_create);
TARNELO_BODY(vault_add_copy, AddCopyArgs, &vault_add_copy);
TARNELO_BODY(vault_forget, VaultsVaultArgs, &vault_forget);
TARNELO_ANSWER(vault_forget, Done);
TARNELO_BODY(vault_pick_folder, Empty, &vault_pick_folder);
TARNELO_ANSWER(vault_pick_folder, PickedFolder);
TARNELO_BODY(vault_sharing, VaultsVaultArgs, &vault_sharing);
TARNELO_BODY(vault_invite, InviteArgs, &vault_invite);
TARNELO_BODY(vault_member_set, MemberSetArgs, &vault_member_set);
TARNELO_ANSWER(vault_member_set, Done);
TARNELO_BODY(vault_member_server_set, MemberServerArgs, &vault_member_server_set);
TARNELO_ANSWER(vault_member_server_set, Done);

}  // namespace tarnelo::app
