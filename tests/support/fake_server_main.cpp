// build/tarnelo_fake_server: the loopback fake server as a process of its own,
// serving the account side (FakeApi: identity, challenge login, enrolment,
// invites, logout, devices, DAV passwords, /auth/me) and the sealed account
// list (FakeAccountList: GET and PUT /api/v1/account-list), the device links
// and QR sign-ins (FakeDeviceLink), the vaults
// (FakeVaults: /auth/me with the vaults, vault creation, members, invites,
// the events socket) and their files
// (FakeVaultFiles) and their calendar and contacts API (FakeCalendar, open to
// any session), the messaging side (FakeMessaging: conversations, notification
// levels, push registration), the task lists of vaults (FakeTasks: a table per vault set
// with PUT /_fake/tasks/{vault}; GET /_fake/tasks/asked) and the
// administration API (FakeAdmin: settings, tunnel peers, groups, grants,
// jobs and runs, rule texts; every call with its headers and body at GET
// /_fake/admin/calls, a vault's jobs set with PUT /_fake/admin/jobs/{vault}),
// both open to any session, for tests that drive the program as a child process, on one
// membership model (FakeVaults::use_files): a vault created through POST
// /api/v1/vaults is at once a files vault owned by the account that created
// it, with its marker and its template's files; its owner's invites are
// /join/ links that make members.
//
//   tarnelo_fake_server [--tls] [--name N] [--enroll-token T]… [--invite T]…
//                       [--latest-rev page|head] [--page-size N] [--idle-ms N]
//                       [--listen-also A:P]… [--listen-also-tls A:P]… [--wg-interface I]
//                       [--tunnel-responder]
//
//   --tls             HTTPS with a self-signed certificate for 127.0.0.1
//   --name N          the server's name in GET /api/v1/server (default "Fake server")
//   --enroll-token T  an enrolment token: http://127.0.0.1:P/enroll/T creates an
//                     account (repeatable; each is good once)
//   --invite T        an invite token: http://127.0.0.1:P/join/T (repeatable)
//   --latest-rev R    latestRev of a truncated manifest page: "page" (its last
//                     change, the default) or "head" (the journal's head)
//   --page-size N     changes per manifest page (default 1000)
//   --idle-ms N       kept-alive connections idle this long are closed
//   --listen-also A:P the same routes on a further address (plain HTTP;
//                     --listen-also-tls for HTTPS), repeatable
//   --wg-interface I  the devices' tunnel is that wireguard-go interface:
//                     registrations get its key and 127.0.0.1:its port as
//                     endpoint, and each registered key is added to it
//   --tunnel-responder the devices' tunnel is our own WireGuard responder on
//                     127.0.0.1, for machines where wireguard-go cannot run:
//                     registrations get its key and endpoint, each registered
//                     key becomes its peer, and TCP to 10.72.0.1:8787 inside
//                     the tunnel reaches these routes (HTTPS with --tls);
//                     GET /_fake/tunnel/peers answers its peers' keys as wg
//                     shows them
//   --updates DIR     serve the update area (FakeUpdates) from DIR
//
// Prints one JSON line {"port":P,"baseUrl":"http://127.0.0.1:P","serverId":…,
// "name":…} (with --tunnel-responder also "tunnelPublicKey", the responder's
// key as wg shows it) on stdout once it listens, then serves until it is killed or its
// stdin closes.
//
// For tests that cannot reach into the process, GET /_fake/requests answers
// every request served so far as [{"method","target"}, …] with the raw
// request target (so a test can see exactly how a path was encoded), and
// GET /_fake/vaults/{vault}/tree answers the vault's files as {path: bytes};
// POST /_fake/vaults/{vault}/journal/restart starts the vault's journal over
// (FakeVaultFiles::reset_journal) and answers {"journalId"}.
// POST /_fake/events/{vault} {"frames":[<event>, …]} sends each event as a
// frame on the vault's open events sockets, as the server would, and answers
// {"sent":N}.
//
// Faults for such tests: POST /_fake/faults with
//   {"method":"POST","pattern":"/api/v1/auth/logout","action":"close",
//    "status":503,"body":"…","delayMs":200,"at":10,"nth":0,"hold":false,
//    "aliveEveryMs":0,"trickleEveryMs":0,"trickleSpaces":false}
// adds one rule (action: "delay", "answer", "close", "truncate", "corrupt",
// "apply_then_drop"; the rest as FakeServer::add_fault takes them) and answers
// {"id":N}; DELETE /_fake/faults removes them all, GET /_fake/faults/{id}
// answers {"matched":N}, how many requests the rule has matched. Hostile
// answers (fake_hostile.hpp): action "huge" with "bytes" (default 100 MB) and
// "endless" answer "status" (default 200) with a JSON list made as it is
// sent; action "pages" answers a change feed that never ends; action "mutate" with "mode" ("nulls", "types", "deep", "foreign",
// "dotdot", "origin"; "foreignId" and "foreignUrl" for the last two) sends the route's
// own answer changed so. A rule with "hold":true
// keeps each request it matches waiting until POST /_fake/release (answers
// {"released":N}); GET /_fake/held answers {"held":N}, how many wait now.
// GET /_fake/events/connections answers {"connections":N}, the events
// sockets subscribed so far.
// POST /_fake/links {"swapEphemeralPub":bool} makes the device links' server
// a server in the middle: the first device is given another ephemeralPub
// than the new device announced (FakeDeviceLink::swap_ephemeral_pub). Answers {}.
// POST /_fake/primary {"refuse":true} closes every later connection to the
// base URL at once while the further addresses (--listen-also, the tunnel)
// go on serving: a server reached only through its tunnel. Answers {}.
// POST /_fake/knobs with any of
//   {"mergeMode":"three_way"|"merge"|"conflict","bareAnswers":bool,
//    "rateLimit":N,"latestRev":"page"|"head","pageSize":N}
// sets the file store's knobs (FakeVaultFiles) and answers {}.
//
// The model endpoints (FakeModels: /v1/chat/completions, /v1/responses,
// /v1/messages, /api/v1/providers/{id}/chat) answer from a queue of scripts:
// POST /_fake/models/script with
//   {"body":"data: …\n\n" | "fixture":"chat/text.sse","status":200,
//    "contentType":"text/event-stream","chunking":"whole"|"byte"|"random"|"lines",
//    "seed":1,"cutAt":N,"stallAt":N,"keepOpen":bool,"pauseAt":N,"pauseMs":N,
//    "headDelayMs":N,"keepAliveMs":N}
// queues one answer; GET /_fake/models/requests answers what they were sent
// as [{"target","headers":[[name,value],…],"body"}, …]; POST
// /_fake/models/reasoning {"models":["o3",…]} names the models that refuse
// "max_tokens" and temperatures as reasoning models do; POST
// /_fake/models/plain {"models":[…]} those that refuse "max_completion_tokens"
// as servers reading only "max_tokens" do (each replaces its list).
//
// The providers of /api/v1/providers (FakeProviders) and the chat mirror's
// copies (FakeChatImport) serve every session of the account side. POST
// /_fake/providers adds a provider as given (another user's, say); POST
// /_fake/providers/script {"route":"test","status":200,"body":<JSON>} or
// {"route":…,"text":"…"} scripts a route's answer (DELETE clears them);
// GET /_fake/chat/bodies answers the import bodies as [{"target","body"}];
// POST /_fake/chat/hang {"on":bool}, POST /_fake/chat/fail {"status",
// "code","message"} (DELETE to clear) and DELETE /_fake/chat/copies/{id}.
// The assistant chat (FakeChat: /api/v1/chat/conversations…, /api/v1/providers)
// plays queued turns on the no-vault events sockets: POST /_fake/chat/turn with
// {"steps":[{"kind":"text","text":"…"},…],"drop":bool}. Conversations the chat
// mirror imported are looked up there too.
// The provider sign-in terminals (FakeSignin: WS and DELETE
// /api/v1/providers/{id}/signin): GET /_fake/signin answers
// {"frames":[{"text":bool,"data":…},…],"ended":[ids],"open":N}; POST
// /_fake/signin/behaviour {"silent","closeAfterUrl","pingsAndJunk","state"}
// sets how the next sessions behave.
#include "support/fake_account_list.hpp"
#include "support/fake_chat_import.hpp"
#include "support/fake_providers.hpp"
#include "support/fake_admin.hpp"
#include "support/fake_device_link.hpp"
#include "support/fake_hostile.hpp"
#include "support/fake_api.hpp"
#include "support/fake_chat.hpp"
#include "support/fake_calendar.hpp"
#include "support/fake_messaging.hpp"
#include "support/fake_models.hpp"
#include "support/fake_server.hpp"
#include "support/fake_signin.hpp"
#include "support/fake_tasks.hpp"
#include "support/fake_updates.hpp"
#include "support/fake_vault_files.hpp"
#include "support/fake_vault_files_cycle.hpp"
#include "support/fake_vaults.hpp"
#include "support/process.hpp"
#include "support/fake_web.hpp"
#include "support/tunnel_responder.hpp"
#include "support/wireguard_go.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  tarnelo::testing::FakeServerOptions options;
  std::string name = "Fake server";
  std::vector<std::string> enroll_tokens, invites;
  auto latest = tarnelo::testing::LatestRev::PageEnd;
  std::size_t page_size = 1000;
  struct Also {
    std::string address;
    std::uint16_t port;
    bool tls;
  };
  std::vector<Also> also;
  std::string wg_interface;
  bool tunnel_responder = false;
  std::optional<std::string> updates_dir;
  for (int i = 1; i < argc; ++i) {
    bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--tls") == 0) {
      options.tls = true;
    } else if (std::strcmp(argv[i], "--name") == 0 && has_value) {
      name = argv[++i];
    } else if (std::strcmp(argv[i], "--enroll-token") == 0 && has_value) {
      enroll_tokens.emplace_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--invite") == 0 && has_value) {
      invites.emplace_back(argv[++i]);
    } else if (std::strcmp(argv[i], "--latest-rev") == 0 && has_value) {
      std::string reading = argv[++i];
      if (reading != "page" && reading != "head") {
        std::fprintf(stderr, "tarnelo_fake_server: --latest-rev is page or head\n");
        return 2;
      }
      latest = reading == "head" ? tarnelo::testing::LatestRev::JournalHead : tarnelo::testing::LatestRev::PageEnd;
    } else if (std::strcmp(argv[i], "--page-size") == 0 && has_value) {
      page_size = std::strtoul(argv[++i], nullptr, 10);
    } else if ((std::strcmp(argv[i], "--listen-also") == 0 || std::strcmp(argv[i], "--listen-also-tls") == 0) &&
               has_value) {
      const bool tls = std::strcmp(argv[i], "--listen-also-tls") == 0;
      std::string text = argv[++i];
      auto colon = text.rfind(':');
      long port = colon == std::string::npos ? -1 : std::strtol(text.c_str() + colon + 1, nullptr, 10);
      if (port < 0 || port > 65535) {
        std::fprintf(stderr, "tarnelo_fake_server: --listen-also takes ADDRESS:PORT\n");
        return 2;
      }
      also.push_back({text.substr(0, colon), static_cast<std::uint16_t>(port), tls});
    } else if (std::strcmp(argv[i], "--wg-interface") == 0 && has_value) {
      wg_interface = argv[++i];
    } else if (std::strcmp(argv[i], "--tunnel-responder") == 0) {
      tunnel_responder = true;
    } else if (std::strcmp(argv[i], "--idle-ms") == 0 && has_value) {
      options.idle_close = tarnelo::testing::Millis(std::strtol(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--updates") == 0 && has_value) {
      updates_dir = argv[++i];
    } else {
      std::fprintf(stderr, "tarnelo_fake_server: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (tunnel_responder && !wg_interface.empty()) {
    std::fprintf(stderr, "tarnelo_fake_server: --tunnel-responder and --wg-interface exclude each other\n");
    return 2;
  }
  try {
    tarnelo::testing::FakeServer server(options);
    tarnelo::testing::FakeApi api(server, name);
    tarnelo::testing::FakeAccountList account_lists(server, api);
    tarnelo::testing::FakeDeviceLink device_links(server, api);
    tarnelo::testing::FakeVaultFiles files(server, &api);
    tarnelo::testing::FakeCalendar calendar(server, "", &api);
    tarnelo::testing::FakeModels models(server);
    tarnelo::testing::FakeChatImport chat_import(server, "", &api);
    tarnelo::testing::FakeTasks tasks(server, "", &api);
    tasks.mount_controls(server);
    tarnelo::testing::FakeAdmin admin(server, "", &api);
    admin.mount_controls(server);
    if (!wg_interface.empty()) {
      auto trimmed = [](std::string t) {
        while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
        return t;
      };
      auto key = tarnelo::testing::run_process({"/usr/bin/wg", "show", wg_interface, "public-key"});
      auto port = tarnelo::testing::run_process({"/usr/bin/wg", "show", wg_interface, "listen-port"});
      if (key.exit_code != 0 || port.exit_code != 0) {
        std::fprintf(stderr, "tarnelo_fake_server: wg cannot read %s: %s\n", wg_interface.c_str(), key.err.c_str());
        return 1;
      }
      admin.use_wg_interface(wg_interface);
      admin.set_device_tunnel(tarnelo::testing::FakeAdmin::DeviceTunnel{
          trimmed(key.out), "127.0.0.1:" + trimmed(port.out), nullptr, std::nullopt});
    }
    std::unique_ptr<tarnelo::testing::TunnelResponder> responder;
    if (tunnel_responder) {
      // The routes again on a port of their own, where the responder carries
      // the tunnel's connections to 8787.
      const std::uint16_t inner = server.listen_also("127.0.0.1", 0, options.tls);
      responder = std::make_unique<tarnelo::testing::TunnelResponder>(
          tarnelo::platform::netstack::Ipv4::of(10, 72, 0, 1), 8787, inner);
      admin.use_responder([r = responder.get()](const std::string& key, const std::string& address) {
        if (!r->set_peer(key, address))
          std::fprintf(stderr, "tarnelo_fake_server: the responder cannot take %s at %s\n", key.c_str(),
                       address.c_str());
      });
      admin.set_device_tunnel(tarnelo::testing::FakeAdmin::DeviceTunnel{
          tarnelo::testing::wg_key_text(responder->pub), "127.0.0.1:" + std::to_string(responder->port()), nullptr,
          std::nullopt});
      server.route("GET", "/_fake/tunnel/peers", [r = responder.get()](const tarnelo::testing::FakeRequest&) {
        return tarnelo::testing::FakeResponse::json(r->peers());
      });
    }
    for (const auto& a : also) server.listen_also(a.address, a.port, a.tls);
    // Built after the FakeApi, so its /auth/me (with the vaults) answers.
    tarnelo::testing::FakeVaults vaults(server, name);
    vaults.use_api(&api);
    vaults.use_files(files, api);
    tarnelo::testing::FakeChat chat(server, vaults.events(),
                                    [&api](const tarnelo::testing::FakeRequest& r) -> std::optional<std::string> {
                                      auto bearer = r.header("authorization");
                                      if (!bearer || bearer->rfind("Bearer ", 0) != 0) return std::nullopt;
                                      auto session = api.session(bearer->substr(7));
                                      if (!session) return std::nullopt;
                                      return session->user_id;
                                    });
    server.route("POST", "/_fake/chat/turn", [&chat](const tarnelo::testing::FakeRequest& r) {
      nlohmann::json in = r.json();
      tarnelo::testing::FakeChat::Turn turn;
      for (const auto& step : in.value("steps", nlohmann::json::array())) turn.steps.push_back(step);
      turn.drop = in.value("drop", false);
      chat.push_turn(std::move(turn));
      return tarnelo::testing::FakeResponse::json(nlohmann::json::object());
    });
    chat.use_imports(&chat_import);
    // After the chat, so the providers module (with its own controls) answers
    // /api/v1/providers: later routes win.
    tarnelo::testing::FakeProviders providers(server, "", api.server_id(), "", &api);
    // Conversations, notification levels and push registration, announced
    // on the vaults' event streams.
    tarnelo::testing::FakeMessaging messaging(server, api);
    tarnelo::testing::FakeSignin signin(server, "", &api);
    server.route("GET", "/_fake/signin", [&signin](const tarnelo::testing::FakeRequest&) {
      nlohmann::json frames = nlohmann::json::array();
      // Binary frames (typed bytes) are shown by their size.
      for (const auto& f : signin.frames())
        frames.push_back({{"text", f.text}, {"data", f.text ? nlohmann::json(f.data) : nlohmann::json(f.data.size())}});
      return tarnelo::testing::FakeResponse::json(
          {{"frames", frames}, {"ended", signin.ended()}, {"open", signin.open_sessions()}});
    });
    server.route("POST", "/_fake/signin/behaviour", [&signin](const tarnelo::testing::FakeRequest& r) {
      nlohmann::json in = r.json();
      tarnelo::testing::SigninBehaviour b;
      b.silent = in.value("silent", false);
      b.close_after_url = in.value("closeAfterUrl", false);
      b.pings_and_junk = in.value("pingsAndJunk", false);
      b.state = in.value("state", b.state);
      signin.set_behaviour(b);
      return tarnelo::testing::FakeResponse::json(nlohmann::json::object());
    });
    messaging.use_events(&vaults.events());
    messaging.use_files(&files);
    messaging.mount_controls(server);
    // Pages, files and oEmbed answers for the capture commands' fetches.
    tarnelo::testing::FakeWeb web(server);
    web.mount_controls();
    std::optional<tarnelo::testing::FakeUpdates> updates;
    if (updates_dir) updates.emplace(server, *updates_dir);
    files.set_latest_rev(latest);
    files.set_page_size(page_size);
    for (auto& t : enroll_tokens) api.add_enroll_token(t);
    for (auto& t : invites) api.add_invite(t, {{"vaultName", "Shared"}, {"role", "edit"}});
    server.route("GET", "/_fake/requests", [&server](const tarnelo::testing::FakeRequest&) {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& r : server.requests()) out.push_back({{"method", r.method}, {"target", r.target}});
      return tarnelo::testing::FakeResponse::json(out);
    });
    server.route("POST", "/_fake/events/{vault}", [&vaults](const tarnelo::testing::FakeRequest& r) {
      nlohmann::json in = r.json();
      if (!in.is_object() || !in.contains("frames") || !in["frames"].is_array())
        return tarnelo::testing::FakeResponse::error(400, "bad_request", "frames is missing");
      for (const auto& frame : in["frames"]) vaults.events().publish(r.param("vault"), frame.dump());
      return tarnelo::testing::FakeResponse::json({{"sent", in["frames"].size()}});
    });
    server.route("POST", "/_fake/faults", [&server](const tarnelo::testing::FakeRequest& r) {
      using tarnelo::testing::Fault;
      using tarnelo::testing::FakeResponse;
      nlohmann::json in = r.json();
      if (!in.is_object() || !in.contains("pattern") || !in["pattern"].is_string())
        return FakeResponse::error(400, "bad_request", "a fault needs a pattern");
      try {
        std::string action = in.value("action", "delay");
        // A JSON body may be given as the value itself.
        std::string body;
        if (in.contains("body")) body = in["body"].is_string() ? in["body"].get<std::string>() : in["body"].dump();
        std::optional<std::uint64_t> at;
        if (in.contains("at") && in["at"].is_number_unsigned()) at = in["at"].get<std::uint64_t>();
        Fault fault;
        if (action == "delay") fault = Fault{};
        else if (action == "answer") fault = Fault::answer(in.value("status", 500), body);
        else if (action == "close") fault = Fault::close();
        else if (action == "truncate") fault = Fault::truncate(at);
        else if (action == "corrupt") fault = Fault::corrupt(at);
        else if (action == "apply_then_drop") fault = Fault::apply_then_drop();
        else if (action == "huge")
          fault = Fault::streamed(in.value("status", 200), tarnelo::testing::huge_json_stream(in.value("bytes", 100'000'000ull)));
        else if (action == "endless") fault = Fault::streamed(in.value("status", 200), tarnelo::testing::endless_json_stream());
        else if (action == "pages") fault = Fault::responding(&tarnelo::testing::endless_pages);
        else if (action == "mutate") {
          tarnelo::testing::HostileIds ids;
          ids.foreign_id = in.value("foreignId", ids.foreign_id);
          ids.foreign_url = in.value("foreignUrl", ids.foreign_url);
          auto change = tarnelo::testing::hostile_transform(in.value("mode", ""), ids);
          if (!change) return FakeResponse::error(400, "bad_request", "unknown mutate mode " + in.value("mode", ""));
          fault = Fault::transformed(std::move(*change));
        }
        else return FakeResponse::error(400, "bad_request", "unknown fault action " + action);
        fault.delay = tarnelo::testing::Millis(in.value("delayMs", 0));
        fault.hold = in.value("hold", false);
        fault.alive_every = tarnelo::testing::Millis(in.value("aliveEveryMs", 0));
        fault.trickle_every = tarnelo::testing::Millis(in.value("trickleEveryMs", 0));
        fault.trickle_spaces = in.value("trickleSpaces", false);
        auto id = server.add_fault(in.value("method", "*"), in["pattern"].get<std::string>(), fault, in.value("nth", 0));
        return FakeResponse::json({{"id", id}});
      } catch (const nlohmann::json::exception& e) {
        return FakeResponse::error(400, "bad_request", e.what());
      }
    });
    server.route("GET", "/_fake/faults/{id}", [&server](const tarnelo::testing::FakeRequest& r) {
      auto matched = server.fault_matches(std::strtoull(r.param("id").c_str(), nullptr, 10));
      if (!matched) return tarnelo::testing::FakeResponse::error(404, "not_found", "no such fault rule");
      return tarnelo::testing::FakeResponse::json({{"matched", *matched}});
    });
    server.route("GET", "/_fake/held", [&server](const tarnelo::testing::FakeRequest&) {
      return tarnelo::testing::FakeResponse::json({{"held", server.held()}});
    });
    // Events sockets subscribed so far: a socket counts once published
    // frames reach it, later than its upgrade request is logged.
    server.route("GET", "/_fake/events/connections", [&vaults](const tarnelo::testing::FakeRequest&) {
      return tarnelo::testing::FakeResponse::json({{"connections", vaults.events().connections()}});
    });
    server.route("POST", "/_fake/links", [&device_links](const tarnelo::testing::FakeRequest& r) {
      nlohmann::json in = r.json();
      if (!in.is_object() || !in.contains("swapEphemeralPub") || !in["swapEphemeralPub"].is_boolean())
        return tarnelo::testing::FakeResponse::error(400, "bad_request", "swapEphemeralPub is true or false");
      device_links.swap_ephemeral_pub(in["swapEphemeralPub"].get<bool>());
      return tarnelo::testing::FakeResponse::json(nlohmann::json::object());
    });
    server.route("POST", "/_fake/primary", [&server](const tarnelo::testing::FakeRequest& r) {
      nlohmann::json in = r.json();
      if (!in.is_object() || !in.contains("refuse") || !in["refuse"].is_boolean())
        return tarnelo::testing::FakeResponse::error(400, "bad_request", "refuse is true or false");
      server.refuse_on_primary(in["refuse"].get<bool>());
      return tarnelo::testing::FakeResponse::json(nlohmann::json::object());
    });
    server.route("POST", "/_fake/release", [&server](const tarnelo::testing::FakeRequest&) {
      return tarnelo::testing::FakeResponse::json({{"released", server.release_held()}});
    });
    server.route("DELETE", "/_fake/faults", [&server](const tarnelo::testing::FakeRequest&) {
      server.clear_faults();
      return tarnelo::testing::FakeResponse::json(nlohmann::json::object());
    });
    server.route("POST", "/_fake/knobs", [&files](const tarnelo::testing::FakeRequest& r) {
      using namespace tarnelo::testing;
      nlohmann::json in = r.json();
      if (!in.is_object()) return FakeResponse::error(400, "bad_request", "knobs are an object");
      if (in.contains("mergeMode")) {
        std::string mode = in["mergeMode"].is_string() ? in["mergeMode"].get<std::string>() : "";
        if (mode == "three_way") files.set_merge_mode(MergeMode::ThreeWay);
        else if (mode == "merge") files.set_merge_mode(MergeMode::AlwaysMerge);
        else if (mode == "conflict") files.set_merge_mode(MergeMode::AlwaysConflict);
        else return FakeResponse::error(400, "bad_request", "mergeMode is three_way, merge or conflict");
      }
      if (in.contains("bareAnswers")) files.set_bare_answers(in["bareAnswers"] == true);
      if (in.contains("rateLimit") && in["rateLimit"].is_number_unsigned()) files.rate_limit(in["rateLimit"].get<int>());
      if (in.contains("latestRev"))
        files.set_latest_rev(in["latestRev"] == "head" ? LatestRev::JournalHead : LatestRev::PageEnd);
      if (in.contains("pageSize") && in["pageSize"].is_number_unsigned())
        files.set_page_size(in["pageSize"].get<std::size_t>());
      return FakeResponse::json(nlohmann::json::object());
    });
    server.route("POST", "/_fake/models/script", [&models](const tarnelo::testing::FakeRequest& r) {
      using namespace tarnelo::testing;
      nlohmann::json in = r.json();
      if (!in.is_object()) return FakeResponse::error(400, "bad_request", "a script is an object");
      try {
        ModelScript s;
        if (in.contains("fixture")) s.body = FakeModels::fixture(in["fixture"].get<std::string>());
        else s.body = in.value("body", "");
        s.status = in.value("status", 200);
        s.content_type = in.value("contentType", "text/event-stream");
        std::string chunking = in.value("chunking", "whole");
        s.chunking = chunking == "byte" ? Chunking::OneByte
                     : chunking == "random" ? Chunking::Random
                     : chunking == "lines" ? Chunking::AtLineEnds
                                           : Chunking::Whole;
        s.seed = in.value("seed", 1u);
        if (in.contains("cutAt")) s.cut_at = in["cutAt"].get<std::size_t>();
        if (in.contains("stallAt")) s.stall_at = in["stallAt"].get<std::size_t>();
        s.keep_open = in.value("keepOpen", false);
        if (in.contains("pauseAt")) s.pause_at = in["pauseAt"].get<std::size_t>();
        s.pause = Millis(in.value("pauseMs", 0));
        s.head_delay = Millis(in.value("headDelayMs", 0));
        if (in.contains("keepAliveMs")) s.keep_alive = Millis(in["keepAliveMs"].get<int>());
        models.push(std::move(s));
        return FakeResponse::json(nlohmann::json::object());
      } catch (const std::exception& e) {
        return FakeResponse::error(400, "bad_request", e.what());
      }
    });
    for (const std::string kind : {"reasoning", "plain"})
      server.route("POST", "/_fake/models/" + kind, [&models, kind](const tarnelo::testing::FakeRequest& r) {
        nlohmann::json in = r.json();
        if (!in.is_object() || !in.contains("models") || !in["models"].is_array())
          return tarnelo::testing::FakeResponse::error(400, "bad_request", "name the models as {\"models\":[…]}");
        std::vector<std::string> names;
        for (const auto& m : in["models"])
          if (m.is_string()) names.push_back(m.get<std::string>());
        if (kind == "reasoning")
          models.set_reasoning_models(std::move(names));
        else
          models.set_plain_models(std::move(names));
        return tarnelo::testing::FakeResponse::json(nlohmann::json::object());
      });
    server.route("GET", "/_fake/models/requests", [&models](const tarnelo::testing::FakeRequest&) {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& req : models.requests()) {
        nlohmann::json headers = nlohmann::json::array();
        for (const auto& h : req.headers) headers.push_back({h.name, h.value});
        out.push_back({{"target", req.target}, {"headers", headers}, {"body", req.body}});
      }
      return tarnelo::testing::FakeResponse::json(out);
    });
    server.route("POST", "/_fake/providers", [&providers](const tarnelo::testing::FakeRequest& r) {
      providers.add(r.json());
      return tarnelo::testing::FakeResponse::json(nlohmann::json::object());
    });
    server.route("POST", "/_fake/providers/script", [&providers](const tarnelo::testing::FakeRequest& r) {
      using namespace tarnelo::testing;
      nlohmann::json in = r.json();
      if (!in.is_object() || !in.contains("route")) return FakeResponse::error(400, "bad_request", "a script names a route");
      int status = in.value("status", 200);
      if (in.contains("text")) providers.script(in["route"], FakeResponse::text(in["text"], status));
      else providers.script(in["route"], FakeResponse::json(in.value("body", nlohmann::json()), status));
      return FakeResponse::json(nlohmann::json::object());
    });
    server.route("DELETE", "/_fake/providers/script", [&providers](const tarnelo::testing::FakeRequest&) {
      providers.clear_scripts();
      return tarnelo::testing::FakeResponse::json(nlohmann::json::object());
    });
    server.route("GET", "/_fake/chat/bodies", [&chat_import](const tarnelo::testing::FakeRequest&) {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& b : chat_import.bodies()) out.push_back({{"target", b.target}, {"body", b.json}});
      return tarnelo::testing::FakeResponse::json(out);
    });
    server.route("POST", "/_fake/chat/hang", [&chat_import](const tarnelo::testing::FakeRequest& r) {
      chat_import.hang(r.json().value("on", false));
      return tarnelo::testing::FakeResponse::json(nlohmann::json::object());
    });
    server.route("POST", "/_fake/chat/fail", [&chat_import](const tarnelo::testing::FakeRequest& r) {
      nlohmann::json in = r.json();
      chat_import.fail(tarnelo::testing::FakeResponse::error(in.value("status", 500), in.value("code", "internal"),
                                                             in.value("message", "failed")));
      return tarnelo::testing::FakeResponse::json(nlohmann::json::object());
    });
    server.route("DELETE", "/_fake/chat/fail", [&chat_import](const tarnelo::testing::FakeRequest&) {
      chat_import.fail(std::nullopt);
      return tarnelo::testing::FakeResponse::json(nlohmann::json::object());
    });
    server.route("DELETE", "/_fake/chat/copies/{id}", [&chat_import](const tarnelo::testing::FakeRequest& r) {
      chat_import.remove(r.param("id"));
      return tarnelo::testing::FakeResponse::json(nlohmann::json::object());
    });
    server.route("GET", "/_fake/vaults/{vault}/tree", [&files](const tarnelo::testing::FakeRequest& r) {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [path, bytes] : tarnelo::testing::server_tree(files, r.param("vault"))) out[path] = bytes;
      return tarnelo::testing::FakeResponse::json(out);
    });
    // The server starts the vault's journal over, as after a restore: a new
    // journalId and one put per file, numbered anew from 1.
    server.route("POST", "/_fake/vaults/{vault}/journal/restart", [&files](const tarnelo::testing::FakeRequest& r) {
      const std::string vault = r.param("vault");
      if (!files.has_vault(vault)) return tarnelo::testing::FakeResponse::error(404, "not_found", "no such vault");
      files.reset_journal(vault);
      return tarnelo::testing::FakeResponse::json({{"journalId", files.journal_id(vault)}});
    });
    nlohmann::ordered_json line = {
        {"port", server.port()}, {"baseUrl", server.base_url()}, {"serverId", api.server_id()}, {"name", api.name()}};
    if (responder) line["tunnelPublicKey"] = tarnelo::testing::wg_key_text(responder->pub);
    std::cout << line.dump() << std::endl;
    char buffer[256];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0 && errno != EINTR) break;
    }
    server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnelo_fake_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
