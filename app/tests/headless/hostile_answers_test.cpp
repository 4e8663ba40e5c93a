// Every route the program asks of a server, answered with hostile bodies by
// the standalone fake's fault rules, through the real program: 100 MB sent
// with no length announced, a valid list just under the answer limit, one
// that never ends, one cut short, and the route's own answer with nulls or
// other types where its values belong, nested to the reader's limit,
// naming another vault and server, or with ".." in every text; a change
// feed also as one that never ends. Each is run through a command that asks
// that route, under a memory limit, and must end with an answer or a clear
// error (never a signal) within bounded memory, leave a data directory the
// next start still loads, and write nothing outside the data directory
// (where the copies live).
//
// The rows are listed against the server client's own code: a route text
// there that no row stands for fails EveryRouteOfTheClientHasARow. Each row
// is a test of its own, so the runner spreads them over the machine.
#include "support/fake_server_process.hpp"
#include "support/process.hpp"
#include "support/test_helpers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tarnelo::app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnelo::testing::FakeServerProcess;
using tarnelo::testing::ProcessOptions;
using tarnelo::testing::ProcessResult;
using tarnelo::testing::TempDir;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

// A run may take this much address space: far more than a bounded answer
// needs, far less than one parsed without a bound (a 100 MB list took 8 GB).
constexpr std::uint64_t kAddressSpace = std::uint64_t{2} << 30;
// Its peak resident memory. Under AddressSanitizer (no address space limit:
// its shadow alone is larger) the sanitizer's own RSS limit ends a run that
// grows past this, and the bound is wider for its redzones and quarantine.
constexpr std::uint64_t kPeakRss = (kAsan ? std::uint64_t{2048} : std::uint64_t{512}) << 20;

// One hostile answer: a fault rule without its method and pattern.
struct Kind {
  std::string name;
  json rule;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"huge", {{"action", "huge"}, {"bytes", 100'000'000}}},
      {"large", {{"action", "huge"}, {"bytes", 4'000'000}}},
      {"endless", {{"action", "endless"}}},
      {"truncated", {{"action", "truncate"}}},
      {"nulls", {{"action", "mutate"}, {"mode", "nulls"}}},
      {"types", {{"action", "mutate"}, {"mode", "types"}}},
      {"deep", {{"action", "mutate"}, {"mode", "deep"}}},
      {"foreign", {{"action", "mutate"}, {"mode", "foreign"}}},
      {"dotdot", {{"action", "mutate"}, {"mode", "dotdot"}}},
  };
  return all;
}

// What a row needs before its command can reach its route.
enum Need : unsigned {
  kAccount = 1u << 0,     // an identity enrolled on the fake as "ann" (every row but kElsewhere ones has it)
  kRemote = 1u << 1,      // a vault "Remote" kept only on the server: a page, a calendar, an event, a contact
  kLocal = 1u << 2,       // a vault "Local" with a local copy and a page
  kMember = 1u << 3,      // a second person "bob", a member of Remote (and of the room, with kRoom)
  kBob = 1u << 4,         // bob a member of Remote but not of the room
  kRoom = 1u << 5,        // a messaging room of ann's in Remote, with one message
  kChat = 1u << 7,        // a conversation held on the server, and one on this device
  kOther = 1u << 8,       // a second server on which ann keeps the vault "Away"
  kUpdates = 1u << 9,     // the fake serves an update area (a version that offers releases)
  kFresh = 1u << 10,      // the command spends what the world holds: a new world for every answer
  kElsewhere = 1u << 11,  // ann's world lives on another device; this one starts without an identity
  kNewIdentity = 1u << 12,  // with kElsewhere: this device has an identity of its own, on no server
};

struct World {
  std::string url;
  std::string server_id;
  std::string other_url;
  std::string remote, local, away;
  std::string phrase;
  std::string invite;  // an invite link into Remote
  std::string link_payload;  // a device link started by ann
  std::string bob;
  std::string room, message;
  std::string conversation, device_conversation;
  std::string device;  // this device's id on the fake
  std::string kind;    // the answer being tried, for names that must be new to the server each time
};

using Args = std::function<json(const World&)>;

struct Row {
  std::string method;
  std::string pattern;                // as the fake matches the request's path
  std::vector<std::string> literals;  // the route texts of the client's code this row stands for
  unsigned needs;
  std::string command;
  Args args;
  // Commands run (without faults) before each answer, to put back what the
  // last one spent.
  std::vector<std::pair<std::string, Args>> before = {};
  // Answers whose row fails only through a fault mended elsewhere, or that
  // cannot end in bounded time by design: answer → why.
  std::map<std::string, std::string> skips = {};
  // A change feed: also answered by a feed that never ends.
  bool paged = false;
};

json none(const World&) { return json::object(); }
Args server_arg(const char* key = "server") {
  return [key](const World& w) { return json{{key, w.url}}; };
}
Args remote(json extra = json::object()) {
  return [extra](const World& w) {
    json a = extra;
    a["vault"] = w.remote;
    return a;
  };
}
Args local(json extra = json::object()) {
  return [extra](const World& w) {
    json a = extra;
    a["vault"] = w.local;
    return a;
  };
}
Args in_room(json extra = json::object()) {
  return [extra](const World& w) {
    json a = extra;
    a["vault"] = w.remote;
    a["conversation"] = w.room;
    return a;
  };
}
Args in_chat(json extra = json::object()) {
  return [extra](const World& w) {
    json a = extra;
    a["conversation"] = w.conversation;
    return a;
  };
}
Args fixed(json args) {
  return [args](const World&) { return args; };
}

// A page name and text new to the server for each answer: what one answer
// left on the fake does not make the next sync find nothing to do.
Args page(std::string vault_of(const World&), const std::string& stem, json extra = json::object()) {
  return [vault_of, stem, extra](const World& w) {
    json a = extra;
    a["vault"] = vault_of(w);
    a["path"] = "Notes/" + stem + "-" + w.kind + ".md";
    a["text"] = "# " + stem + " " + w.kind + "\n";
    return a;
  };
}
std::string remote_id(const World& w) { return w.remote; }
std::string local_id(const World& w) { return w.local; }

// A local page for the next sync to push.
std::vector<std::pair<std::string, Args>> local_page(const std::string& stem) {
  return {{"fs_write", page(local_id, stem)}};
}
// A page pushed, then deleted or moved in the copy, for the next sync.
std::vector<std::pair<std::string, Args>> pushed_then(const std::string& command) {
  return {{"fs_write", page(local_id, command)},
          {"sync_now", local()},
          {command, [command](const World& w) {
             const std::string path = "Notes/" + command + "-" + w.kind + ".md";
             if (command == "fs_delete") return json{{"vault", w.local}, {"path", path}};
             return json{{"vault", w.local}, {"from", path}, {"to", "Notes/moved-" + w.kind + ".md"}};
           }}};
}

const std::string kStoredDepth =
    "the vault entry the server answered is stored in vaults.json deeper than the reader takes (the stored-depth fault, mended apart)";

const std::string kPollWaits =
    "an answer that is not the approval reads as 'not approved yet', and the new device asks again for the five "
    "minutes a link may wait, as it should";

// The rows: one per route and command that asks it.
const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      // --- accounts: enrolment, login, invites, devices ----------------------------------
      {"GET", "/api/v1/server", {"/api/v1/server"}, kElsewhere | kNewIdentity | kFresh, "server_enroll",
       [](const World& w) { return json{{"link", w.url + "/enroll/B"}, {"username", "cy"}}; }},
      {"POST", "/api/v1/enroll/{token}", {"/api/v1/enroll/"}, kElsewhere | kNewIdentity | kFresh, "server_enroll",
       [](const World& w) { return json{{"link", w.url + "/enroll/B"}, {"username", "cy"}}; }},
      {"GET", "/api/v1/server", {"/api/v1/server"}, kAccount, "server_login", server_arg("url")},
      {"POST", "/api/v1/auth/challenge", {"/api/v1/auth/challenge"}, kAccount, "server_login", server_arg("url")},
      {"POST", "/api/v1/auth/login", {"/api/v1/auth/login"}, kAccount, "server_login", server_arg("url")},
      {"POST", "/api/v1/tunnel/peers", {"/tunnel/peers"}, kAccount, "server_login", server_arg("url")},
      {"GET", "/api/v1/invites/{token}", {"/api/v1/invites/"}, kRemote, "invite_peek",
       [](const World& w) { return json{{"link", w.invite}}; }},
      {"POST", "/api/v1/invites/{token}/accept", {"/api/v1/invites/", "/accept"},
       kElsewhere | kNewIdentity | kRemote | kFresh, "server_enroll",
       [](const World& w) { return json{{"link", w.invite}, {"username", "cy"}}; }},
      {"GET", "/api/v1/account-list", {"/api/v1/account-list"}, kElsewhere, "identity_restore",
       [](const World& w) { return json{{"phrase", w.phrase}, {"deviceName", "tab"}, {"server", w.url}}; }},
      {"GET", "/api/v1/account-list", {"/api/v1/account-list"}, kAccount, "profile_create",
       fixed({{"name", "work"}, {"phrase", "main"}})},
      {"PUT", "/api/v1/account-list", {"/account-list"}, kAccount, "profile_create",
       fixed({{"name", "work"}, {"phrase", "main"}})},
      {"GET", "/api/v1/auth/me", {"/auth/me"}, kRemote | kLocal, "vaults_list", none, {}, {{"deep", kStoredDepth}}},
      {"GET", "/api/v1/auth/me", {"/auth/me"}, kRemote, "servers_list", none, {}, {{"deep", kStoredDepth}}},
      {"GET", "/api/v1/devices", {"/devices"}, kAccount, "devices_list", server_arg()},
      {"POST", "/api/v1/devices/{device}/dav-token", {"/devices/", "/dav-token"}, kAccount, "dav_token",
       [](const World& w) { return json{{"server", w.url}, {"device", w.device}}; }},
      {"DELETE", "/api/v1/devices/{device}", {"/devices/"}, kAccount | kFresh, "device_revoke",
       [](const World& w) { return json{{"server", w.url}, {"device", w.device}}; }},
      {"POST", "/api/v1/auth/logout", {"/auth/logout"}, kAccount | kFresh, "server_remove", server_arg("url")},
      // --- device links and QR sign-ins ---------------------------------------------------
      {"POST", "/api/v1/auth/link", {"/auth/link"}, kAccount, "device_link_start", server_arg()},
      {"POST", "/api/v1/auth/link/{code}", {"/api/v1/auth/link/"}, kElsewhere | kFresh, "device_link_scan",
       [](const World& w) { return json{{"payload", w.link_payload}, {"deviceName", "tab"}}; },
       {},
       {{"large", kPollWaits}, {"nulls", kPollWaits}, {"types", kPollWaits}, {"deep", kPollWaits},
        {"foreign", kPollWaits}, {"dotdot", kPollWaits}}},
      {"GET", "/api/v1/auth/link/{code}/result", {"/api/v1/auth/link/", "/result"}, kElsewhere | kFresh,
       "device_link_scan", [](const World& w) { return json{{"payload", w.link_payload}, {"deviceName", "tab"}}; },
       {},
       {{"large", kPollWaits}, {"nulls", kPollWaits}, {"types", kPollWaits}, {"deep", kPollWaits},
        {"foreign", kPollWaits}, {"dotdot", kPollWaits}}},
      {"POST", "/api/v1/auth/qr/{code}/approve", {"/auth/qr/", "/approve"}, kAccount, "qr_login_approve",
       [](const World& w) { return json{{"payload", "tarnelo://qr?server=" + w.url + "&code=abc"}}; }},
      // --- vaults: list, create, sharing, members ------------------------------------------
      {"POST", "/api/v1/vaults", {"/vaults"}, kAccount, "vault_create",
       [](const World& w) { return json{{"server", w.url}, {"name", "Made"}}; }, {}, {{"deep", kStoredDepth}}},
      {"GET", "/api/v1/vaults/{vault}/members", {"/members"}, kRemote, "vault_sharing", remote()},
      {"GET", "/api/v1/vaults/{vault}/invites", {"/invites"}, kRemote, "vault_sharing", remote()},
      {"POST", "/api/v1/vaults/{vault}/invites", {"/invites"}, kRemote, "vault_invite",
       remote({{"mode", "member"}, {"role", "edit"}})},
      {"PUT", "/api/v1/vaults/{vault}/members/{user}", {"/members/"}, kRemote | kMember, "vault_member_set",
       [](const World& w) { return json{{"vault", w.remote}, {"user", w.bob}, {"role", "view"}}; }},
      {"DELETE", "/api/v1/vaults/{vault}/members/{user}", {"/members/"}, kRemote | kMember | kFresh,
       "vault_member_set", [](const World& w) { return json{{"vault", w.remote}, {"user", w.bob}, {"role", "none"}}; }},
      {"POST", "/api/v1/me/member-vaults", {"/me/member-vaults"}, kOther, "vault_member_server_set",
       [](const World& w) { return json{{"vault", w.away}, {"enabled", true}}; }},
      // --- files of a vault kept only on the server ----------------------------------------
      {"GET", "/api/v1/vaults/{vault}/manifest", {"/manifest?sinceRev="}, kRemote, "fs_tree", remote(), {}, {}, true},
      {"GET", "/api/v1/vaults/{vault}/manifest", {"/manifest?sinceRev="}, kRemote, "fs_changes",
       remote({{"sinceRev", 0}})},
      {"GET", "/api/v1/vaults/{vault}/files/{path...}", {"/files/"}, kRemote, "fs_read",
       remote({{"path", "Notes/a.md"}})},
      {"GET", "/api/v1/vaults/{vault}/chunks/{hash}", {"/chunks/"}, kRemote, "fs_read",
       remote({{"path", "Notes/a.md"}})},
      {"POST", "/api/v1/vaults/{vault}/chunks/missing", {"/chunks/missing"}, kRemote, "fs_write", page(remote_id, "b")},
      {"PUT", "/api/v1/vaults/{vault}/chunks/{hash}", {"/chunks/"}, kRemote, "fs_write", page(remote_id, "b")},
      {"PUT", "/api/v1/vaults/{vault}/files/{path...}", {"/files/"}, kRemote, "fs_write", page(remote_id, "b")},
      {"POST", "/api/v1/vaults/{vault}/rename", {"/rename"}, kRemote, "fs_rename",
       remote({{"from", "Notes/r.md"}, {"to", "Notes/s.md"}}),
       {{"fs_write", remote({{"path", "Notes/r.md"}, {"text", "# R\n"}})}}},
      {"DELETE", "/api/v1/vaults/{vault}/files/{path...}", {"/files/"}, kRemote, "fs_delete",
       remote({{"path", "Notes/d.md"}}), {{"fs_write", remote({{"path", "Notes/d.md"}, {"text", "# D\n"}})}}},
      {"GET", "/api/v1/vaults/{vault}/files/{path...}", {"/files/"}, kRemote, "calendar_update",
       remote({{"id", "Work"}, {"color", "#336699"}})},
      {"GET", "/api/v1/vaults/{vault}/chunks/{hash}", {"/chunks/"}, kRemote, "calendar_update",
       remote({{"id", "Work"}, {"color", "#336699"}})},
      {"GET", "/api/v1/vaults/{vault}/files/{path...}", {"/files/"}, kRemote, "task_set",
       remote({{"path", "Notes/a.md"}, {"line", 3}, {"text", "- [ ] call Bo #home"}, {"done", true}})},
      {"GET", "/api/v1/vaults/{vault}/files/{path...}", {"/files/"}, kRemote, "capture_save",
       remote({{"item", {{"kind", "text"}, {"text", "a thought"}}}})},
      // --- a local copy: the sync engine --------------------------------------------------
      // The events socket: a send opens it before its message goes out.
      {"GET", "/api/v1/events", {"/api/v1/events"}, kChat, "chat_send", in_chat({{"text", "hi"}})},
      {"GET", "/api/v1/vaults/{vault}/manifest", {"/api/v1/vaults/"}, kRemote, "vault_add_copy", remote(), {}, {},
       true},
      {"GET", "/api/v1/vaults/{vault}/files/{path...}", {"/api/v1/vaults/"}, kRemote, "vault_add_copy", remote()},
      {"GET", "/api/v1/vaults/{vault}/chunks/{hash}", {"/api/v1/vaults/"}, kRemote, "vault_add_copy", remote()},
      {"GET", "/api/v1/vaults/{vault}/manifest", {"/api/v1/vaults/"}, kLocal, "sync_now", local(), {}, {}, true},
      {"POST", "/api/v1/vaults/{vault}/chunks/missing", {"/api/v1/vaults/"}, kLocal, "sync_now", local(),
       local_page("push")},
      {"PUT", "/api/v1/vaults/{vault}/chunks/{hash}", {"/api/v1/vaults/"}, kLocal, "sync_now", local(),
       local_page("push")},
      {"PUT", "/api/v1/vaults/{vault}/files/{path...}", {"/api/v1/vaults/"}, kLocal, "sync_now", local(),
       local_page("push")},
      {"DELETE", "/api/v1/vaults/{vault}/files/{path...}", {"/api/v1/vaults/"}, kLocal, "sync_now", local(),
       pushed_then("fs_delete")},
      {"POST", "/api/v1/vaults/{vault}/rename", {"/api/v1/vaults/"}, kLocal, "sync_now", local(),
       pushed_then("fs_rename")},
      // --- search and tasks of a vault on the server ---------------------------------------
      {"GET", "/api/v1/vaults/{vault}/search", {"/search?q="}, kRemote, "search",
       [](const World& w) { return json{{"q", "call"}, {"vaults", {w.remote}}}; }},
      {"GET", "/api/v1/vaults/{vault}/tasks", {"/tasks?"}, kRemote, "tasks_list",
       [](const World& w) { return json{{"vaults", {w.remote}}}; }},
      // --- calendars and contacts of a vault on the server ---------------------------------
      {"GET", "/api/v1/vaults/{vault}/calendar/events", {"/calendar/events?from="}, kRemote, "calendar_events",
       fixed({{"from", "2024-03-01"}, {"to", "2024-04-01"}})},
      {"PUT", "/api/v1/vaults/{vault}/calendar/events/{id}", {"/calendar/events/"}, kRemote, "calendar_put",
       remote({{"id", "e2"},
               {"event", {{"calendar", "Work"}, {"summary", "New"}, {"start", "2024-03-06T09:00:00Z"},
                          {"end", "2024-03-06T10:00:00Z"}}}})},
      {"DELETE", "/api/v1/vaults/{vault}/calendar/events/{id}", {"/calendar/events/"}, kRemote, "calendar_delete",
       remote({{"id", "e1"}})},
      {"GET", "/api/v1/vaults/{vault}/contacts", {"/contacts"}, kRemote, "contacts_list", none},
      {"PUT", "/api/v1/vaults/{vault}/contacts/{id}", {"/contacts/"}, kRemote, "contacts_put",
       remote({{"id", "c2"}, {"contact", {{"fn", "Cy"}, {"book", "People"}}}})},
      {"DELETE", "/api/v1/vaults/{vault}/contacts/{id}", {"/contacts/"}, kRemote, "contacts_delete",
       remote({{"id", "c1"}})},
      {"POST", "/api/v1/vaults/{vault}/addressbooks/{book}/import", {"/addressbooks/", "/import"}, kRemote,
       "contacts_import", remote({{"book", "People"}, {"text", "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Cy\r\nUID:c3\r\nEND:VCARD\r\n"}})},
      // --- messaging ------------------------------------------------------------------------
      {"GET", "/api/v1/vaults/{vault}/messages/conversations", {"/conversations"}, kRemote, "messages_conversations",
       remote()},
      {"GET", "/api/v1/devices/me/key-packages", {"/devices/me/key-packages"}, kRemote, "messages_conversations",
       remote()},
      {"POST", "/api/v1/devices/me/key-packages", {"/devices/me/key-packages"}, kRemote | kFresh,
       "messages_conversations", remote()},
      // The device that founds a room's group reads the conversation list
      // for who its user is shown there before it brings anyone in.
      {"GET", "/api/v1/vaults/{vault}/messages/conversations", {"/messages/conversations"}, kRemote | kMember,
       "messages_room_create", [](const World& w) {
         return json{{"vault", w.remote}, {"title", "Plans"}, {"members", {w.bob}}};
       }},
      {"GET", "/api/v1/vaults/{vault}/messages/people", {"/people"}, kRemote, "messages_people", remote()},
      {"POST", "/api/v1/vaults/{vault}/messages/direct", {"/direct"}, kRemote | kMember, "messages_direct",
       [](const World& w) { return json{{"vault", w.remote}, {"user", w.bob}}; }},
      {"POST", "/api/v1/vaults/{vault}/messages/rooms", {"/rooms"}, kRemote, "messages_room_create",
       remote({{"title", "Plans"}, {"members", json::array()}})},
      {"GET", "/api/v1/vaults/{vault}/messages/conversations/{c}/mls", {"/messages/conversations/", "/mls"},
       kRoom, "messages_page", in_room()},
      // The device that creates a room founds its group as it asks.
      {"POST", "/api/v1/vaults/{vault}/messages/conversations/{c}/mls", {"/messages/conversations/", "/mls"},
       kRemote | kFresh, "messages_room_create", remote({{"title", "Plans"}, {"members", json::array()}})},
      {"GET", "/api/v1/vaults/{vault}/messages/conversations/{c}/stream", {"/messages/conversations/", "/stream"},
       kRoom, "messages_page", in_room()},
      {"POST", "/api/v1/vaults/{vault}/messages/conversations/{c}", {"/conversations/"}, kRoom, "messages_post",
       in_room({{"text", "hello"}, {"clientId", "k1"}})},
      {"PATCH", "/api/v1/vaults/{vault}/messages/conversations/{c}/{m}", {"/conversations/"}, kRoom, "messages_edit",
       [](const World& w) {
         return json{{"vault", w.remote}, {"conversation", w.room}, {"message", w.message}, {"text", "edited"}};
       }},
      {"DELETE", "/api/v1/vaults/{vault}/messages/conversations/{c}/{m}", {"/conversations/"}, kRoom | kFresh,
       "messages_delete",
       [](const World& w) { return json{{"vault", w.remote}, {"conversation", w.room}, {"message", w.message}}; }},
      {"POST", "/api/v1/vaults/{vault}/messages/conversations/{c}/read", {"/read"}, kRoom, "messages_read",
       [](const World& w) { return json{{"vault", w.remote}, {"conversation", w.room}, {"upTo", w.message}}; }},
      {"PUT", "/api/v1/vaults/{vault}/messages/conversations/{c}/mute", {"/mute"}, kRoom, "messages_mute",
       in_room({{"muted", true}})},
      {"PATCH", "/api/v1/vaults/{vault}/messages/rooms/{c}", {"/rooms/"}, kRoom, "messages_room_rename",
       in_room({{"title", "Renamed"}})},
      {"POST", "/api/v1/vaults/{vault}/messages/rooms/{c}/members", {"/rooms/", "/members"}, kRoom | kBob | kFresh,
       "messages_room_add", [](const World& w) {
         return json{{"vault", w.remote}, {"conversation", w.room}, {"users", {w.bob}}};
       }},
      // The device that adds a person claims their key packages as it asks.
      {"POST", "/api/v1/vaults/{vault}/messages/conversations/{c}/mls/key-packages", {"/mls/key-packages"},
       kRoom | kBob | kFresh, "messages_room_add", [](const World& w) {
         return json{{"vault", w.remote}, {"conversation", w.room}, {"users", {w.bob}}};
       }},
      {"PATCH", "/api/v1/vaults/{vault}/messages/rooms/{c}/members/{user}", {"/rooms/", "/members/"},
       kRoom | kMember, "messages_room_role", [](const World& w) {
         return json{{"vault", w.remote}, {"conversation", w.room}, {"user", w.bob}, {"role", "admin"}};
       }},
      {"DELETE", "/api/v1/vaults/{vault}/messages/rooms/{c}/members/{user}", {"/rooms/", "/members/"},
       kRoom | kMember | kFresh, "messages_room_remove", [](const World& w) {
         return json{{"vault", w.remote}, {"conversation", w.room}, {"user", w.bob}};
       }},
      {"DELETE", "/api/v1/vaults/{vault}/messages/rooms/{c}", {"/rooms/"}, kRoom | kFresh, "messages_room_delete",
       in_room()},
      {"PUT", "/api/v1/vaults/{vault}/messages/mode", {"/mode"}, kRemote, "messages_mode_set",
       remote({{"mode", "e2e"}})},
      {"GET", "/api/v1/vaults/{vault}/messages/notifications", {"/notifications"}, kRemote, "notify_level_get",
       remote()},
      {"PUT", "/api/v1/vaults/{vault}/messages/notifications", {"/notifications"}, kRemote, "notify_level_set",
       remote({{"level", "all"}})},
      // --- the assistant's conversations on a server ----------------------------------------
      {"POST", "/api/v1/chat/conversations", {"/chat/conversations"}, kAccount, "chat_start",
       [](const World& w) { return json{{"endpoint", "server:" + w.server_id + ":p1"}}; }},
      {"GET", "/api/v1/chat/conversations", {"/chat/conversations"}, kChat, "chat_list", none},
      {"GET", "/api/v1/chat/conversations/{id}", {"/chat/conversations/"}, kChat, "chat_get", in_chat()},
      {"PUT", "/api/v1/chat/conversations/{id}/endpoint", {"/endpoint"}, kChat, "chat_endpoint_set",
       [](const World& w) {
         return json{{"conversation", w.conversation}, {"endpoint", "server:" + w.server_id + ":p1"}};
       }},
      {"POST", "/api/v1/chat/conversations/{id}/messages", {"/messages"}, kChat, "chat_send",
       in_chat({{"text", "hi"}}), {},
       {{"large", "a server that takes the message and then sends no step of the turn keeps a headless send "
                  "waiting the turn's 30 minutes, as it should"}}},
      {"POST", "/api/v1/chat/conversations/{id}/uploads", {"/uploads"}, kChat, "chat_upload",
       in_chat({{"name", "n.txt"}, {"mime", "text/plain"}, {"bytesBase64", "aGk"}})},
      {"POST", "/api/v1/chat/conversations/{id}/file", {"/file"}, kChat | kRemote, "chat_file",
       [](const World& w) { return json{{"conversation", w.conversation}, {"vault", w.remote}, {"asPage", "Chat"}}; }},
      {"POST", "/api/v1/chat/conversations/{id}/confirm", {"/confirm"}, kChat, "chat_confirm",
       in_chat({{"confirm", "x"}, {"allow", true}})},
      {"DELETE", "/api/v1/chat/conversations/{id}", {"/chat/conversations/"}, kChat | kFresh, "chat_delete",
       in_chat()},
      {"POST", "/api/v1/chat/conversations/import", {"/chat/conversations/import"}, kChat | kFresh, "chat_mirror",
       [](const World& w) { return json{{"conversation", w.device_conversation}, {"enabled", true}}; }},
      // --- providers -------------------------------------------------------------------------
      {"GET", "/api/v1/providers", {"/providers"}, kAccount, "providers_list", server_arg()},
      {"GET", "/api/v1/providers", {"/providers"}, kAccount, "endpoints_list", none},
      {"PUT", "/api/v1/providers/{id}", {"/providers/"}, kAccount, "providers_put",
       [](const World& w) {
         return json{{"server", w.url},
                     {"id", "p2"},
                     {"provider", {{"kind", "openai"}, {"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "m"}}}};
       }},
      {"POST", "/api/v1/providers/{id}/test", {"/test"}, kAccount, "providers_test",
       [](const World& w) { return json{{"server", w.url}, {"id", "p1"}}; }},
      {"POST", "/api/v1/providers/{id}/logout", {"/logout"}, kAccount, "providers_logout",
       [](const World& w) { return json{{"server", w.url}, {"id", "p1"}}; }},
      {"DELETE", "/api/v1/providers/{id}", {"/providers/"}, kAccount | kFresh, "providers_delete",
       [](const World& w) { return json{{"server", w.url}, {"id", "p1"}}; }},
      {"DELETE", "/api/v1/providers/{id}/signin", {"/providers/", "/signin"}, kAccount, "signin_end",
       [](const World& w) { return json{{"server", w.url}, {"id", "p1"}}; }},
      // --- administration -------------------------------------------------------------------
      {"GET", "/api/v1/settings", {"/settings"}, kAccount, "settings_get", server_arg()},
      {"PUT", "/api/v1/settings", {"/settings"}, kAccount, "settings_put",
       [](const World& w) { return json{{"server", w.url}, {"settings", {{"name", "Home"}}}}; }},
      {"GET", "/api/v1/tunnel/status", {"/tunnel/status"}, kAccount, "tunnel_status", server_arg()},
      {"POST", "/api/v1/tunnel/peers", {"/tunnel/peers"}, kAccount, "tunnel_peer_add",
       [](const World& w) { return json{{"server", w.url}, {"kind", "device"}, {"id", "pp"}}; }},
      {"DELETE", "/api/v1/tunnel/peers/{id}", {"/tunnel/peers/"}, kAccount, "tunnel_peer_remove",
       [](const World& w) { return json{{"server", w.url}, {"id", "pp"}}; }},
      {"GET", "/api/v1/groups", {"/groups"}, kAccount, "groups_list", server_arg()},
      {"GET", "/api/v1/vaults/{vault}/grants", {"/grants"}, kRemote, "grants_list", remote()},
      {"GET", "/api/v1/vaults/{vault}/jobs", {"/jobs"}, kRemote, "jobs_list", remote()},
      {"POST", "/api/v1/vaults/{vault}/jobs/{name}/run", {"/jobs/", "/run"}, kRemote, "job_run",
       remote({{"name", "j"}})},
      {"GET", "/api/v1/jobs/runs/{id}", {"/jobs/runs/"}, kRemote, "run_get", remote({{"runId", "r1"}})},
      {"GET", "/api/v1/vaults/{vault}/agent/rules/{set}", {"/agent/rules/"}, kRemote, "rules_get",
       remote({{"name", "chat"}})},
      {"PUT", "/api/v1/vaults/{vault}/agent/rules/{set}", {"/agent/rules/"}, kRemote, "rules_put",
       remote({{"name", "chat"}, {"text", "Be brief."}})},
      // --- updates --------------------------------------------------------------------------
      {"GET", "/api/v1/version", {"/api/v1/version"}, kUpdates, "updates_check", none},
      {"GET", "/api/v1/updates/app", {"/api/v1/updates/app"}, kUpdates, "updates_check", none},
  };
  return all;
}

// Route texts of the client's code that stand for no route of their own:
// prefixes every route passes through, and link forms read, not asked.
const std::map<std::string, std::string>& not_routes() {
  static const std::map<std::string, std::string> all = {
      {"/api/v1", "the prefix of every route"},
      {"/api/v1/vaults/", "the sync engine's prefix of a vault's file routes (rows under 'a local copy')"},
      {"/vaults/", "the prefix of a vault's routes"},
      {"/vaults", "POST /vaults and the prefix of a vault's routes"},
      {"/enroll/", "the enrolment link's form, read from the link the user gives"},
      {"/join/", "the invite link's form, read from the link the user gives"},
      {"/v1/register", "the push relay's registration, not a server of the user"},
      {"/v1/push/", "the push relay's per-device endpoint, not a server of the user"},
      {"/proc/self/fd", "the tunnel forwarder's look at this process's own sockets, not a server route"},
  };
  return all;
}

// Routes the program asks that no headless run can reach; why.
const std::map<std::string, std::string>& unreachable() {
  static const std::map<std::string, std::string> all = {
      {"/api/v1/auth/rekey",
       "asked only when an account of the older layout moves to its profile key, which no command makes"},
      {"/approve", "POST /auth/link/{code}/approve: the first device approves within the process that started the "
                   "link (its secret lives there), so no single headless run reaches it"},
      {"/auth/link/", "GET /auth/link/{code}: polled by the first device within the process that started the link"},
      {"/devices/me/push", "push registration runs on the desktop with a push distributor only"},
      {"/devices/me/push/vapid", "push registration runs on the desktop with a push distributor only"},
      {"/api/v1/providers/", "the model proxy and the sign-in terminal: streamed and WebSocket routes with bounds of "
                             "their own, tested with their clients"},
      {"/chat", "POST /providers/{id}/chat, the model proxy: streamed, with bounds of its own"},
      {"/signin", "the sign-in terminal's WebSocket: frames with bounds of their own"},
      {"/api/v1/updates/app/", "the update download: read under the release's own size, tested with the updater"},
      {"/messages/conversations/", "the prefix of a conversation's records"},
  };
  return all;
}

// --- one sandbox ----------------------------------------------------------------

// outer/root holds everything a run may touch: data/ (with the copies) and
// the keychain file; home/, tmp/ and cwd/ stand in for the rest of the
// machine and must come out as they went in.
struct Sandbox {
  TempDir dir;
  fs::path outer = dir.path() / "outer";
  fs::path root = outer / "root";
  fs::path saved = dir.path() / "saved";
  fs::path data = root / "data";
  fs::path keys = root / "keys.json";

  Sandbox() {
    for (const char* d : {"home", "tmp", "cwd"}) fs::create_directories(root / d);
  }

  ProcessOptions options() const {
    ProcessOptions o;
    o.env["TARNELO_APP_DATA"] = data.string();
    o.env["TARNELO_KEYCHAIN"] = "file:" + keys.string();
    o.env["TARNELO_LOG"] = "off";
    o.env["HOME"] = (root / "home").string();
    o.env["TMPDIR"] = (root / "tmp").string();
    o.env["XDG_CONFIG_HOME"] = (root / "home" / ".config").string();
    o.env["XDG_DATA_HOME"] = (root / "home" / ".local" / "share").string();
    o.env["XDG_CACHE_HOME"] = (root / "home" / ".cache").string();
    o.env["XDG_STATE_HOME"] = (root / "home" / ".local" / "state").string();
    o.env["XDG_RUNTIME_DIR"] = std::nullopt;
    o.env["TARNELO_NO_AUTOSTART"] = "1";
    o.cwd = root / "cwd";
    o.timeout_seconds = 120;
    if (kAsan) {
      const char* given = std::getenv("ASAN_OPTIONS");
      o.env["ASAN_OPTIONS"] = std::string(given ? given : "") + (given && *given ? ":" : "") +
                              "hard_rss_limit_mb=" + std::to_string(kPeakRss >> 20);
    } else {
      o.address_space_bytes = kAddressSpace;
    }
    return o;
  }

  ProcessResult run(const std::string& name, const json& args) const {
    return tarnelo::testing::run_process({tarnelo::testing::tarnelo_binary().string(), "--cmd", name, args.dump()},
                                         options());
  }

  // Every path under outer but the data directory and the keychain file.
  std::set<std::string> outside() const {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(outer, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::path rel = fs::relative(it->path(), outer, ec);
      const std::string text = rel.generic_string();
      if (text == "root/data" || text.starts_with("root/data/") || text.starts_with("root/keys.json")) {
        if (text == "root/data") it.disable_recursion_pending();
        continue;
      }
      out.insert(text);
    }
    return out;
  }

  void save() {
    fs::remove_all(saved);
    fs::copy(root, saved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  void restore() {
    fs::remove_all(outer);
    fs::create_directories(outer);
    fs::copy(saved, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
};

std::string last_line(std::string text) { return tarnelo::testing::last_line(std::move(text)); }

// "" when the run answered or failed with a clear error; else what went wrong.
std::string judged(const ProcessResult& r) {
  if (r.signal != 0) return "ended by signal " + std::to_string(r.signal) + "\n" + r.err.substr(0, 4000);
  if (r.exit_code == 0) return {};
  if (r.exit_code != 1) return "exit code " + std::to_string(r.exit_code) + "\n" + r.err.substr(0, 4000);
  static const std::set<std::string> kCodes = {
      "bad_request", "invalid_path", "unauthorized", "forbidden",       "not_found", "conflict", "policy_unsupported",
      "ignored",     "missing_chunks", "rate_limited", "over_budget", "scope_violation", "unavailable", "internal"};
  json e = json::parse(last_line(r.err), nullptr, false);
  if (!e.is_object() || !e.contains("error") || !e["error"].is_object()) return "no error object: " + r.err.substr(0, 4000);
  const json& body = e["error"];
  if (!body.contains("code") || !body["code"].is_string() || !kCodes.count(body["code"].get<std::string>()))
    return "an error without a known code: " + last_line(r.err);
  if (!body.contains("message") || !body["message"].is_string() || body["message"].get<std::string>().empty())
    return "an error without a message: " + last_line(r.err);
  return {};
}

// --- building the world ---------------------------------------------------------

struct Builder {
  Sandbox& box;
  World& w;
  std::string failure;

  json ok(const std::string& name, const json& args) {
    if (!failure.empty()) return nullptr;
    auto r = box.run(name, args);
    if (r.exit_code != 0) {
      failure = name + " " + args.dump() + ": " + r.err.substr(0, 2000);
      return nullptr;
    }
    return tarnelo::testing::last_json_line(r.out);
  }
  std::string id_of(const json& answer, const std::string& what) {
    if (!failure.empty()) return {};
    if (!answer.is_object() || !answer.contains("id") || !answer["id"].is_string()) {
      failure = what + " answered no id: " + answer.dump();
      return {};
    }
    return answer["id"].get<std::string>();
  }
};

}  // namespace

class HostileAnswers : public ::testing::TestWithParam<std::size_t> {
 protected:
  Sandbox box;
  std::unique_ptr<Sandbox> elsewhere;  // ann's device, for rows whose device is another
  std::unique_ptr<Sandbox> bob_device;
  std::unique_ptr<TempDir> updates;
  std::unique_ptr<FakeServerProcess> fake;
  std::unique_ptr<FakeServerProcess> other;
  World world;

  // The fake and the world the row needs, saved for restore(); "" or the
  // step that failed.
  std::string build(unsigned needs) {
    if (needs & (kMember | kBob | kRoom | kChat)) needs |= kRemote;
    std::vector<std::string> fake_args = {"--name", "Home", "--enroll-token", "T", "--enroll-token", "B",
                                          "--enroll-token", "C"};
    if (needs & kUpdates) {
      updates = std::make_unique<TempDir>();
      std::ofstream(updates->path() / "version.json")
          << json{{"version", "0.2.0"}, {"channel", "stable"}, {"appSupport", {{"min", "0.1"}, {"max", "9.9"}}}}.dump();
      std::ofstream(updates->path() / "releases.json") << "[]";
      fake_args.push_back("--updates");
      fake_args.push_back(updates->path().string());
    }
    fake.reset();
    fake = std::make_unique<FakeServerProcess>(fake_args);
    if (!fake->ok()) return "the fake server did not start";
    world = World{};
    world.url = fake->base_url();
    world.server_id = fake->info().value("serverId", "");
    fs::remove_all(box.outer);
    for (const char* d : {"home", "tmp", "cwd"}) fs::create_directories(box.root / d);

    elsewhere.reset();
    Sandbox* ann = &box;
    if (needs & kElsewhere) {
      elsewhere = std::make_unique<Sandbox>();
      ann = elsewhere.get();
    }
    Builder b{*ann, world, {}};
    world.phrase = b.ok("identity_create", {{"deviceName", "lap"}}).value("phrase", "");
    b.ok("server_enroll", {{"link", world.url + "/enroll/T"}, {"username", "ann"}});
    auto devices = b.ok("devices_list", {{"server", world.url}});
    if (devices.is_array())
      for (const auto& d : devices)
        if (d.is_object() && d.value("current", false)) world.device = d.value("id", "");
    b.ok("providers_put", {{"server", world.url},
                           {"id", "p1"},
                           {"provider", {{"kind", "openai"}, {"baseUrl", "http://127.0.0.1:9/v1"}, {"model", "m"}}}});
    if (needs & kRemote) {
      world.remote = b.id_of(b.ok("vault_create", {{"server", world.url}, {"name", "Remote"}}), "vault_create");
      b.ok("fs_write", {{"vault", world.remote}, {"path", "Notes/a.md"}, {"text", "# A\n\n- [ ] call Bo #home\n"}});
      b.ok("calendar_create", {{"vault", world.remote}, {"name", "Work"}});
      b.ok("calendar_put", {{"vault", world.remote},
                            {"id", "e1"},
                            {"event", {{"calendar", "Work"}, {"summary", "Plan"},
                                       {"start", "2024-03-05T09:00:00Z"}, {"end", "2024-03-05T10:00:00Z"}}}});
      b.ok("contacts_put", {{"vault", world.remote}, {"id", "c1"}, {"contact", {{"fn", "Bo"}, {"book", "People"}}}});
      world.invite = b.ok("vault_invite", {{"vault", world.remote}, {"mode", "member"}, {"role", "edit"}}).value("url", "");
    }
    if (needs & (kMember | kBob)) {
      bob_device = std::make_unique<Sandbox>();
      Builder bob{*bob_device, world, {}};
      bob.ok("identity_create", {{"deviceName", "bob-lap"}});
      bob.ok("server_enroll", {{"link", world.invite}, {"username", "bob"}});
      bob.ok("messages_conversations", {{"vault", world.remote}});  // his key packages
      if (!bob.failure.empty()) return "bob: " + bob.failure;
      for (const auto& p : b.ok("messages_people", {{"vault", world.remote}}))
        if (p.is_object() && p.value("username", "") == "bob") world.bob = p.value("user", "");
      if (world.bob.empty() && b.failure.empty()) return "bob is not among the people of Remote";
      world.invite = b.ok("vault_invite", {{"vault", world.remote}, {"mode", "member"}, {"role", "edit"}}).value("url", "");
    }
    if (needs & kRoom) {
      json members = json::array();
      if (needs & kMember) members.push_back(world.bob);
      world.room = b.id_of(b.ok("messages_room_create", {{"vault", world.remote}, {"title", "Room"}, {"members", members}}),
                           "messages_room_create");
      world.message = b.id_of(b.ok("messages_post", {{"vault", world.remote}, {"conversation", world.room},
                                                     {"text", "hi"}, {"clientId", "k0"}}),
                              "messages_post");
    }
    if (needs & kChat) {
      world.conversation =
          b.id_of(b.ok("chat_start", {{"endpoint", "server:" + world.server_id + ":p1"}}), "chat_start");
      world.device_conversation = b.id_of(b.ok("chat_start", {{"endpoint", "device:none"}}), "chat_start");
    }
    if (needs & kLocal) {
      world.local = b.id_of(b.ok("vault_create", {{"server", world.url}, {"name", "Local"}}), "vault_create");
      b.ok("vault_add_copy", {{"vault", world.local}});
      b.ok("fs_write", {{"vault", world.local}, {"path", "Notes/l.md"}, {"text", "# L\n"}});
      b.ok("sync_now", {{"vault", world.local}});
    }
    if (needs & kOther) {
      other.reset();
      other = std::make_unique<FakeServerProcess>(std::vector<std::string>{"--name", "Away", "--enroll-token", "T"});
      if (!other->ok()) return "the second fake server did not start";
      world.other_url = other->base_url();
      b.ok("server_enroll", {{"link", world.other_url + "/enroll/T"}, {"username", "ann"}});
      world.away = b.id_of(b.ok("vault_create", {{"server", world.other_url}, {"name", "Away"}}), "vault_create");
    }
    if (needs & kElsewhere) {
      world.link_payload = b.ok("device_link_start", {{"server", world.url}}).value("payload", "");
      if (needs & kNewIdentity) {
        Builder self{box, world, {}};
        self.ok("identity_create", {{"deviceName", "new"}});
        if (!self.failure.empty()) return self.failure;
      }
    }
    if (!b.failure.empty()) return b.failure;
    box.save();
    return {};
  }
};

TEST_P(HostileAnswers, AnsweredOrRefusedWithinBounds) {
  if (!fs::exists(tarnelo::testing::fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  const Row& row = rows()[GetParam()];
  std::string built;
  const bool fresh = row.needs & kFresh;
  if (!fresh) {
    built = build(row.needs);
    ASSERT_EQ(built, "");
  }
  std::vector<Kind> answers = kinds();
  if (row.paged) answers.push_back({"pages", {{"action", "pages"}}});
  for (const Kind& kind : answers) {
    SCOPED_TRACE(row.method + " " + row.pattern + " answered " + kind.name + " to " + row.command);
    if (auto skip = row.skips.find(kind.name); skip != row.skips.end()) {
      std::cout << "[ SKIPPED  ] " << kind.name << ": " << skip->second << "\n";
      continue;
    }
    if (fresh) {
      built = build(row.needs);
      ASSERT_EQ(built, "");
    } else {
      box.restore();
    }
    world.kind = kind.name;
    for (const auto& [name, args] : row.before) {
      auto r = box.run(name, args(world));
      ASSERT_EQ(r.exit_code, 0) << "before the answer, " << name << ": " << r.err;
    }
    const std::set<std::string> before = box.outside();
    json rule = kind.rule;
    rule["method"] = row.method;
    rule["pattern"] = row.pattern;
    if (kind.name == "foreign") {
      rule["foreignId"] = !world.local.empty() ? world.local : "01HZZZZZZZZZZZZZZZZZZZZZZZ";
      rule["foreignUrl"] = "http://127.0.0.1:9";
    }
    json added = tarnelo::testing::fake_control(world.url, "POST", "/_fake/faults", rule);
    ASSERT_TRUE(added.is_object() && added.contains("id")) << rule.dump();

    const json args = row.args(world);
    ProcessResult r = box.run(row.command, args);
    EXPECT_EQ(judged(r), "") << row.command << " " << args.dump();
    EXPECT_LE(r.peak_rss_bytes, kPeakRss) << row.command << " took " << (r.peak_rss_bytes >> 20) << " MiB";

    json matched = tarnelo::testing::fake_control(world.url, "GET", "/_fake/faults/" + added["id"].dump());
    EXPECT_TRUE(matched.is_object() && matched.value("matched", 0) >= 1)
        << row.command << " never asked " << row.method << " " << row.pattern;
    ASSERT_EQ(tarnelo::testing::set_fake_fault(world.url, nullptr), "");

    // The next start loads, and nothing went outside the data directory.
    ProcessResult next = box.run("identity_status", json::object());
    EXPECT_EQ(next.exit_code, 0) << "the next start after " << row.command << ": " << next.err.substr(0, 2000);
    EXPECT_EQ(box.outside(), before) << row.command << " wrote outside the data directory";
  }
}

// The route texts of the server client's code: every quoted "/word…" text in
// a source file that sends server requests.
std::map<std::string, std::string> client_route_texts() {
  static const std::regex kSends(
      R"(server_json\(|server_body\(|authorized_request\(|server_api_call\(|/api/v1|server\.call\(|api_url\()");
  static const std::regex kText(R"re("(/[a-z][A-Za-z0-9_\-./]*(\?[A-Za-z]+=|\?)?)")re");
  std::map<std::string, std::string> out;  // text → where it was first seen
  const fs::path source = TARNELO_SOURCE_DIR;
  for (const char* top : {"app", "libs"}) {
    for (auto it = fs::recursive_directory_iterator(source / top); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path& p = it->path();
      if (p.filename() == "tests") {
        it.disable_recursion_pending();
        continue;
      }
      if (p.extension() != ".cpp" && p.extension() != ".hpp") continue;
      std::ifstream in(p);
      std::stringstream text;
      text << in.rdbuf();
      const std::string body = text.str();
      if (!std::regex_search(body, kSends)) continue;
      std::istringstream lines(body);
      int n = 0;
      for (std::string line; std::getline(lines, line);) {
        ++n;
        const auto first = line.find_first_not_of(' ');
        if (first != std::string::npos && line.compare(first, 2, "//") == 0) continue;
        for (std::sregex_iterator m(line.begin(), line.end(), kText), e; m != e; ++m)
          out.emplace((*m)[1].str(), fs::relative(p, source).string() + ":" + std::to_string(n));
      }
    }
  }
  return out;
}

// A route text in the client's code that no row stands for (and that is no
// prefix or link form) is a route the sweep does not answer yet.
TEST(HostileAnswersTable, EveryRouteOfTheClientHasARow) {
  if (!fs::exists(fs::path(TARNELO_SOURCE_DIR) / "app")) GTEST_SKIP() << "the sources are not at " << TARNELO_SOURCE_DIR;
  std::set<std::string> covered;
  for (const Row& row : rows()) covered.insert(row.literals.begin(), row.literals.end());
  const auto texts = client_route_texts();
  ASSERT_GT(texts.size(), 50u) << "the scan found almost no route texts";
  for (const auto& [text, where] : texts) {
    if (covered.count(text) || not_routes().count(text) || unreachable().count(text)) continue;
    ADD_FAILURE() << "the server client asks \"" << text << "\" (" << where
                  << ") but no row of the hostile-answer sweep stands for it";
  }
  // And no row or list names a text the code no longer has.
  for (const auto& text : covered) EXPECT_TRUE(texts.count(text)) << "a row stands for \"" << text << "\", gone from the code";
  for (const auto& [text, why] : unreachable()) EXPECT_TRUE(texts.count(text)) << "\"" << text << "\" is gone from the code";
}

std::string row_name(const ::testing::TestParamInfo<std::size_t>& info) {
  const Row& row = rows()[info.param];
  std::string name = row.method + "_" + row.command;
  for (char c : row.pattern) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  std::string out;
  for (char c : name)
    if (!(c == '_' && !out.empty() && out.back() == '_')) out += c;
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

std::vector<std::size_t> row_indices() {
  std::vector<std::size_t> out(rows().size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = i;
  return out;
}

INSTANTIATE_TEST_SUITE_P(Routes, HostileAnswers, ::testing::ValuesIn(row_indices()), row_name);

}  // namespace tarnelo::app::testing
