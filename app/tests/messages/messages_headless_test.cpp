// Four devices through the real program, headless, on the standalone fake
// server: ann's desk (A1), ann's tablet (A2, the same phrase restored), bob
// and carol, every step a new process that takes its device up again from
// the sealed store. A room is made and posted to, edited, a message deleted,
// a read marker set, carol removed (and unable to read what follows, also
// from a copy of her directory taken before), safety numbers compared with
// an independent computation and the QR image read back by zbarimg. Hostile
// records go into the standalone fake's stream through /_fake/messaging.
#include "app/tests/fixtures/python_peer.hpp"
#include "app/tests/fixtures/devices.hpp"

#include "app/start.hpp"
#include "app/keychain.hpp"
#include "app/mls/engines.hpp"
#include "app/state/app_state.hpp"
#include "base/codec.hpp"
#include "contracts/ids.hpp"
#include "e2e/app_messages.hpp"
#include "e2e/device_cert.hpp"
#include "e2e/groups.hpp"
#include "e2e/members.hpp"
#include "e2e/records.hpp"
#include "e2e/store.hpp"
// The stored group state holds the epoch secrets, with which a message is
// forged that is wrong in its signature alone.
#include "group_state.hpp"
#include "mls/crypto.hpp"
#include "mls/framing.hpp"
#include "mls/messages.hpp"
#include "mls/storage.hpp"
#include "sqlite/sqlite.hpp"
#include "support/fake_server_process.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using tarnelo::testing::Child;
using tarnelo::testing::fake_control;
using tarnelo::testing::fake_server_binary;
using tarnelo::testing::FakeServerProcess;
using tarnelo::testing::HeadlessProgram;
using tarnelo::testing::last_json_line;
using tarnelo::testing::ProcessResult;
using tarnelo::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Everything every run wrote on its standard error, trace logs included.
std::string& trace_text() {
  static std::string text;
  return text;
}

// A device whose runs log at trace level, into trace_text().
struct Device : tarnelo::app::testing::HeadlessDevice {
  Device(const fs::path& dir, const std::string& name) : HeadlessDevice(dir, name) {
    program.options.env["TARNELO_LOG"] = "trace";
    err_log = &trace_text();
  }
  // The secrets of its store: the state key and every session token.
  std::vector<std::string> secrets() const {
    std::vector<std::string> out;
    std::ifstream in(keys);
    auto stored = nlohmann::json::parse(in, nullptr, false);
    if (!stored.is_object()) return out;
    for (const auto& [name, value] : stored.items())
      if ((name == "mls-state-key" || name.starts_with("token:")) && value.is_string()) out.push_back(value);
    return out;
  }
};

// The page's texts; the device's own notices of who was in the group when
// it joined left out.
std::vector<std::string> texts(const nlohmann::json& page) {
  std::vector<std::string> out;
  for (const auto& m : page["messages"])
    if (!(m.contains("notice") && m["notice"].value("kind", "") == "present")) out.push_back(m.value("text", ""));
  return out;
}

// The texts of the readable messages, notices and unreadable ones left out.
std::vector<std::string> readable(const nlohmann::json& page) {
  std::vector<std::string> out;
  for (const auto& m : page["messages"])
    if (!m.contains("notice") && !m.contains("unreadable")) out.push_back(m.value("text", ""));
  return out;
}

bool holds(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The safety number of two (user, key) sides, computed apart from the
// program with Python's hashlib.
constexpr const char* kSafetyOracle = R"PY(
import base64, hashlib, json, sys
sides = json.load(sys.stdin)
def key(t):
    t = t.rstrip("=")
    return base64.urlsafe_b64decode(t + "=" * (-len(t) % 4))
def fp(user, k):
    h = hashlib.sha512(b"\x00\x01" + k + user.encode()).digest()
    for _ in range(5200):
        h = hashlib.sha512(h + k).digest()
    return h[:32]
def digits(f):
    return "".join("%05d" % (int.from_bytes(f[i*5:i*5+5], "big") % 100000) for i in range(6))
sides.sort(key=lambda s: s[0].encode())
a, b = (fp(u, key(k)) for u, k in sides)
b64 = lambda f: base64.urlsafe_b64encode(f).decode().rstrip("=")
print(json.dumps({"digits": digits(a) + digits(b), "qr": "tarnelo-safety:1:" + b64(a) + ":" + b64(b)}))
)PY";

struct MessagesHeadless : ::testing::Test {
  TempDir dir;
  std::unique_ptr<FakeServerProcess> fake;
  std::string url, sid, vault;
  Device a1{dir.path(), "ann"}, a2{dir.path(), "ann-tablet"}, bob{dir.path(), "bob"}, carol{dir.path(), "carol"};
  std::string ann_id, bob_id, carol_id;
  std::map<std::string, std::string> phrases;  // bob's and carol's recovery phrases

  void SetUp() override {
    if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
    fake = std::make_unique<FakeServerProcess>(std::vector<std::string>{"--name", "Home", "--enroll-token", "T"});
    ASSERT_TRUE(fake->ok()) << fake->info().dump();
    url = fake->base_url();
    sid = fake->info()["serverId"];
    ann_id = "ann@" + sid;
    bob_id = "bob@" + sid;
    carol_id = "carol@" + sid;
    const std::string phrase = a1.ok("identity_create", {{"deviceName", "ann-desk"}}).value("phrase", "");
    ASSERT_FALSE(phrase.empty());
    a1.ok("server_enroll", {{"link", url + "/enroll/T"}, {"username", "ann"}});
    vault = a1.ok("vault_create", {{"server", url}, {"name", "Notes"}}).value("id", "");
    ASSERT_EQ(vault.size(), 26u);
    for (const auto& [p, name] : {std::pair<Device*, std::string>{&bob, "bob"}, std::pair<Device*, std::string>{&carol, "carol"}}) {
      auto invite = a1.ok("vault_invite", {{"vault", vault}, {"mode", "member"}, {"role", "edit"}});
      phrases[name] = p->ok("identity_create", {{"deviceName", name + "-lap"}}).value("phrase", "");
      p->ok("server_enroll", {{"link", invite.value("url", "")}, {"username", name}});
      p->ok("vaults_list", nlohmann::json::object());
    }
    auto restored = a2.ok("identity_restore", {{"phrase", phrase}, {"deviceName", "ann-tablet"}, {"server", url}});
    ASSERT_EQ(restored["servers"].size(), 1u) << restored;
    a2.ok("vaults_list", nlohmann::json::object());
  }

  std::vector<const Device*> all() const { return {&a1, &a2, &bob, &carol}; }
  nlohmann::json page(const Device& d, const std::string& conv, const nlohmann::json& more = nlohmann::json::object()) {
    nlohmann::json args{{"vault", vault}, {"conversation", conv}};
    args.update(more);
    return d.ok("messages_page", args);
  }
  nlohmann::json post(const Device& d, const std::string& conv, const std::string& text, const std::string& client) {
    return d.ok("messages_post", {{"vault", vault}, {"conversation", conv}, {"text", text}, {"clientId", client}});
  }
};

// A device's state and its account's engine, opened here in the test on the
// device's data directory and keychain file.
void open_engine(const Device& d, const std::string& url, tarnelo::app::SharedState& state,
                 tarnelo::app::SharedEngine& engine) {
  ::setenv("TARNELO_KEYCHAIN", ("file:" + d.keys.string()).c_str(), 1);
  auto keychain = tarnelo::app::init_keychain();
  ASSERT_TRUE(keychain) << keychain.error().message;
  auto loaded = tarnelo::app::load_state(d.data, *keychain, nullptr, true);
  ASSERT_TRUE(loaded) << loaded.error().message;
  auto handle = tarnelo::app::messaging_engine(**loaded, url);
  ASSERT_TRUE(handle) << handle.error().message;
  state = std::move(*loaded);
  engine = std::move(*handle);
}

// The account's engine opened here, in the test (no program runs meanwhile),
// for records the program would never write.
template <class Fn>
void with_engine(const Device& d, const std::string& url, Fn&& fn) {
  tarnelo::app::SharedState state;
  tarnelo::app::SharedEngine handle;
  open_engine(d, url, state, handle);
  if (::testing::Test::HasFatalFailure()) return;
  auto hold = tarnelo::app::EngineHold::take(handle);
  ASSERT_TRUE(hold);
  fn(hold->engine());
}

TEST_F(MessagesHeadless, FourDevicesPostEditDeleteReadRemoveAndCompareSafetyNumbers) {
  // 1. Key packages: 20 uploaded by each device once, none on a second call.
  for (const Device* d : all())
    for (int k = 0; k < 2; ++k) EXPECT_TRUE(d->ok("messages_conversations", {{"vault", vault}}).is_array());
  auto stock = fake_control(url, "GET", "/_fake/messaging/key-packages");
  ASSERT_EQ(stock.size(), 4u) << stock;
  for (const auto& [device, held] : stock.items()) {
    EXPECT_EQ(held.value("stock", 0), 20) << device;
    EXPECT_EQ(held.value("uploads", 0), 1) << device;
  }

  // 2. A room with bob and carol; the first post makes the group and commits
  // the adds, and mentions bob.
  auto room = a1.ok("messages_room_create", {{"vault", vault}, {"title", "Plans"}, {"members", {bob_id, carol_id}}});
  const std::string conv = room.value("id", "");
  ASSERT_EQ(conv.size(), 26u) << room;
  auto hi = post(a1, conv, "hi @bob", "c1");
  EXPECT_EQ(hi["mentions"], nlohmann::json::array({bob_id})) << hi;
  EXPECT_EQ(hi["sender"], ann_id);
  auto records = fake_control(url, "GET", "/_fake/messaging/" + vault + "/" + conv + "/records");
  int commits = 0;
  for (const auto& r : records) commits += r.value("kind", "") == "commit";
  EXPECT_EQ(commits, 1) << records;
  for (const Device* d : {&a2, &bob, &carol}) {
    auto p = page(*d, conv);
    EXPECT_EQ(p["e2e"], "ready") << p;
    EXPECT_EQ(p["offline"], false);
    EXPECT_EQ(texts(p), std::vector<std::string>{"hi @bob"}) << p;
    EXPECT_EQ(readable(p), std::vector<std::string>{"hi @bob"}) << p;
  }

  // 3. A reply, an edit, a deletion and a read marker.
  auto reply = post(bob, conv, "hello ann", "b1");
  auto edited = a1.ok("messages_edit", {{"vault", vault}, {"conversation", conv}, {"message", hi["id"]}, {"text", "hi @bob, edited"}});
  EXPECT_EQ(edited["text"], "hi @bob, edited");
  EXPECT_TRUE(edited.contains("editedAt"));
  auto bob_page = page(bob, conv);
  EXPECT_EQ(texts(bob_page), (std::vector<std::string>{"hi @bob, edited", "hello ann"})) << bob_page;
  auto history = a1.ok("messages_history", {{"vault", vault}, {"conversation", conv}, {"message", hi["id"]}});
  ASSERT_EQ(history.size(), 1u) << history;
  EXPECT_EQ(history[0]["text"], "hi @bob");
  EXPECT_EQ(history[0]["at"], hi["at"]);
  auto doomed = post(a1, conv, "soon gone", "c2");
  EXPECT_TRUE(holds(texts(page(carol, conv)), "soon gone"));
  EXPECT_EQ(a1.ok("messages_delete", {{"vault", vault}, {"conversation", conv}, {"message", doomed["id"]}}),
            nlohmann::json::object());
  for (const Device* d : all()) EXPECT_FALSE(holds(texts(page(*d, conv)), "soon gone"));
  EXPECT_EQ(carol.ok("messages_read", {{"vault", vault}, {"conversation", conv}, {"upTo", reply["id"]}}),
            nlohmann::json::object());
  auto markers = fake_control(url, "GET", "/_fake/messaging/" + vault + "/" + conv + "/read");
  EXPECT_EQ(markers[carol_id], reply["id"]) << markers;

  // 4. carol removed: ann's next post commits it; carol's page says so and
  // never holds what follows, also when the stream leaks it to her.
  fs::copy(carol.data, dir.path() / "carol-before", fs::copy_options::recursive);
  fs::copy_file(carol.keys, dir.path() / "carol-before-keys.json");
  EXPECT_EQ(a1.ok("messages_room_remove", {{"vault", vault}, {"conversation", conv}, {"user", carol_id}}),
            nlohmann::json::object());
  auto secret = post(a1, conv, "after carol left", "c3");
  auto carol_page = page(carol, conv);
  EXPECT_EQ(carol_page["e2e"], "removed") << carol_page;
  EXPECT_FALSE(holds(texts(carol_page), "after carol left"));
  EXPECT_TRUE(holds(texts(page(bob, conv)), "after carol left"));

  fake_control(url, "POST", "/_fake/messaging/leak", {{"on", true}});
  EXPECT_FALSE(holds(texts(page(carol, conv)), "after carol left"));
  Device before{dir.path(), "carol-before"};
  auto before_page = page(before, conv);
  EXPECT_FALSE(holds(texts(before_page), "after carol left")) << before_page;
  // Her engine itself, opened here with her key from the copy, cannot open
  // the leaked ciphertext.
  std::string ciphertext;
  for (const auto& r : fake_control(url, "GET", "/_fake/messaging/" + vault + "/" + conv + "/records"))
    if (r.value("id", "") == secret["id"]) ciphertext = r.value("data", "");
  ASSERT_FALSE(ciphertext.empty());
  for (const Device* d : {&carol, &before})
    with_engine(*d, url, [&](tarnelo::e2e::E2eEngine& engine) {
      auto bytes = tarnelo::e2e::decode_base64url(ciphertext);
      ASSERT_TRUE(bytes);
      auto opened = tarnelo::e2e::process_group_message(engine, conv, *bytes);
      EXPECT_TRUE(!opened || !std::holds_alternative<tarnelo::e2e::AppIncoming>(*opened)) << d->data;
    });
  fake_control(url, "POST", "/_fake/messaging/leak", {{"on", false}});

  // 7. Safety numbers: the same on both sides, equal to Python's, and the
  // QR image reads back as the QR text.
  auto ann_about_bob = a1.ok("messages_safety", {{"vault", vault}, {"user", bob_id}});
  auto bob_about_ann = bob.ok("messages_safety", {{"vault", vault}, {"user", ann_id}});
  ASSERT_EQ(ann_about_bob["known"], true) << ann_about_bob;
  EXPECT_EQ(ann_about_bob["digits"], bob_about_ann["digits"]);
  EXPECT_EQ(ann_about_bob["qr"], bob_about_ann["qr"]);
  EXPECT_EQ(ann_about_bob["groups"].size(), 12u);
  auto oracle = tarnelo::app::testing::python(
      kSafetyOracle, nlohmann::json::array({nlohmann::json::array({ann_id, bob_about_ann["identityPub"]}),
                                            nlohmann::json::array({bob_id, ann_about_bob["identityPub"]})}));
  EXPECT_EQ(oracle["digits"], ann_about_bob["digits"]);
  EXPECT_EQ(oracle["qr"], ann_about_bob["qr"]);
  auto png = tarnelo::base::base64_decode(ann_about_bob.value("qrPng", ""));
  ASSERT_TRUE(png);
  {
    std::ofstream(dir.path() / "qr.png", std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                                                  static_cast<std::streamsize>(png->size()));
  }
  auto read = tarnelo::testing::run_process({"/usr/bin/zbarimg", "--raw", "-q", (dir.path() / "qr.png").string()});
  EXPECT_EQ(read.out, ann_about_bob["qr"].get<std::string>() + "\n");

  const std::string qr = bob_about_ann["qr"];
  EXPECT_EQ(bob.refused("messages_verify", {{"vault", vault}, {"user", ann_id}, {"scanned", "tarnelo-safety:1:abc"}})["message"],
            "that QR code is not a Tarnelo safety code");
  std::string other = qr;
  other[20] = other[20] == 'A' ? 'B' : 'A';
  auto mismatch = bob.refused("messages_verify", {{"vault", vault}, {"user", ann_id}, {"scanned", other}});
  EXPECT_EQ(mismatch["code"], "conflict");
  EXPECT_EQ(bob.ok("messages_verified", {{"vault", vault}}), nlohmann::json::array());
  EXPECT_EQ(bob.ok("messages_verify", {{"vault", vault}, {"user", ann_id}, {"scanned", " " + qr + "\n"}, {"verified", false}}),
            (nlohmann::json{{"verified", true}}));
  EXPECT_EQ(bob.ok("messages_verified", {{"vault", vault}}), nlohmann::json::array({ann_id}));
  EXPECT_EQ(bob.ok("messages_safety", {{"vault", vault}, {"user", ann_id}})["verified"], true);

  // 6. A page killed while the server holds its second stream page: the
  // rerun shows every message once, and posting still works.
  fake_control(url, "POST", "/_fake/messaging/page-size", {{"n", 2}});
  for (int i = 0; i < 5; ++i) post(a1, conv, "burst " + std::to_string(i), "k" + std::to_string(i));
  ASSERT_EQ(tarnelo::testing::set_fake_fault(url, {{"method", "GET"},
                                                   {"pattern", "/api/v1/vaults/{vault}/messages/conversations/{conv}/stream"},
                                                   {"action", "delay"},
                                                   {"hold", true},
                                                   {"nth", 2}}),
            "");
  const nlohmann::json page_args{{"vault", vault}, {"conversation", conv}};
  auto child = tarnelo::testing::start_process(
      {"/usr/bin/env", "TARNELO_APP_DATA=" + bob.data.string(), "TARNELO_KEYCHAIN=file:" + bob.keys.string(),
       "TARNELO_LOG=off", tarnelo::testing::tarnelo_binary().string(), "--cmd", "messages_page", page_args.dump()});
  bool held_now = false;
  for (int i = 0; i < 600 && !held_now; ++i) {
    held_now = tarnelo::testing::fake_held(url).value_or(0) == 1;
    if (!held_now) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(held_now) << "the second stream page was asked for";
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, nullptr, 0);
  ::close(child.out_fd);
  tarnelo::testing::set_fake_fault(url, nullptr);
  tarnelo::testing::release_fake_held(url);
  fake_control(url, "POST", "/_fake/messaging/page-size", {{"n", 50}});
  auto rerun = texts(page(bob, conv, {{"limit", 200}}));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(std::count(rerun.begin(), rerun.end(), "burst " + std::to_string(i)), 1) << i;
  EXPECT_EQ(std::count(rerun.begin(), rerun.end(), "hello ann"), 1);
  EXPECT_EQ(post(bob, conv, "still here", "b2")["text"], "still here");

  // 11. No trace line or error holds a state key, a token or a message text.
  for (const Device* d : all()) {
    const auto secrets = d->secrets();
    EXPECT_GE(secrets.size(), 2u) << d->keys;
    for (const auto& secret : secrets) EXPECT_EQ(trace_text().find(secret), std::string::npos) << d->keys;
  }
  for (const char* text : {"hi @bob", "hello ann", "soon gone", "after carol left"})
    EXPECT_EQ(trace_text().find(text), std::string::npos) << text;
  EXPECT_NE(trace_text().find("\"level\""), std::string::npos) << "the runs wrote trace lines";

  // 9. With the server gone, the newest page is what the device holds.
  const auto held = texts(page(bob, conv));
  fake.reset();
  auto offline = page(bob, conv);
  EXPECT_EQ(offline["offline"], true) << offline;
  EXPECT_EQ(offline["e2e"], "ready");
  EXPECT_EQ(texts(offline), held);
}

namespace mls = tarnelo::platform::mls;

// An application message framed and encrypted under the sender's own leaf
// with the epoch's real keys, signed by a stranger's key. The engine's state
// is not saved, so the sender's next message takes the same generation.
std::vector<std::uint8_t> forge_signature(tarnelo::e2e::E2eEngine& e, const std::string& conv, const std::string& text) {
  const mls::Bytes group(conv.begin(), conv.end());
  auto stored = e.storage().get(mls::group_key(group));
  if (!stored) throw std::runtime_error("no group");
  auto s = mls::decode_or_throw<mls::GroupState>(mls::stored_payload(*stored, "state"), "state");
  mls::FramedContent fc;
  fc.group_id = group;
  fc.epoch = s.ctx.epoch;
  fc.sender = {mls::SenderType::member, tarnelo::e2e::load_group(e, conv)->own_leaf()};
  fc.content = tarnelo::e2e::body_json(tarnelo::e2e::Body{text, {}, std::nullopt});
  const auto stranger = mls::Signer::generate();
  auto ac = mls::sign_content(mls::WireFormat::private_message, fc, stranger.priv, s.ctx);
  return mls::encode(
      mls::MlsMessage{mls::kProtocolVersion, mls::protect_private(ac, s.secret_tree, s.secrets.sender_data_secret)});
}

TEST_F(MessagesHeadless, HostileRecordsInjectedThroughTheFakeShowUnreadableAndNothingGenuineIsLost) {
  for (const Device* d : all()) d->ok("messages_conversations", {{"vault", vault}});
  auto room = a1.ok("messages_room_create", {{"vault", vault}, {"title", "Plans"}, {"members", {bob_id, carol_id}}});
  const std::string conv = room.value("id", "");
  ASSERT_EQ(conv.size(), 26u) << room;
  const std::string records_path = "/_fake/messaging/" + vault + "/" + conv;
  auto one = post(a1, conv, "one", "c1");
  ASSERT_EQ(texts(page(bob, conv)), std::vector<std::string>{"one"});

  nlohmann::json genuine;
  for (const auto& r : fake_control(url, "GET", records_path + "/records"))
    if (r.value("id", "") == one["id"]) genuine = r;
  ASSERT_TRUE(genuine.is_object());
  const auto bytes = *tarnelo::base::base64url_decode(genuine["data"].get<std::string>());
  std::map<std::string, std::string> injected;  // what → id
  auto inject = [&](const std::string& what, const std::vector<std::uint8_t>& data, const std::string& sender) {
    nlohmann::json r = genuine;
    r.erase("seq");
    r["id"] = tarnelo::contracts::Ulid::generate().str();
    r["data"] = tarnelo::base::base64url_encode(data);
    r["sender"] = sender;
    ASSERT_EQ(fake_control(url, "POST", records_path + "/raw", r), nlohmann::json::object()) << what;
    injected[what] = r["id"];
  };
  inject("replayed under a new id", bytes, ann_id);
  inject("truncated", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + std::ptrdiff_t(bytes.size() / 2)), ann_id);
  // Large for a record, and still within the API's answer limit once
  // carried as base64 in a page.
  std::vector<std::uint8_t> huge(2u << 20, 0x41);
  std::copy(bytes.begin(), bytes.end(), huge.begin());
  inject("2 MiB", huge, ann_id);
  {
    auto m = mls::decode_message(bytes);
    std::get<mls::PrivateMessage>(m.body).epoch += 7;
    inject("wrong epoch", mls::encode(m), ann_id);
  }
  // The same record again, as a server replaying its stream would send it.
  nlohmann::json again = genuine;
  again.erase("seq");
  ASSERT_EQ(fake_control(url, "POST", records_path + "/raw", again), nlohmann::json::object());

  // A fresh message of ann's device that the server says bob sent, and one
  // under ann's leaf signed by a stranger.
  std::vector<std::uint8_t> fresh, stranger, forged;
  with_engine(a1, url, [&](tarnelo::e2e::E2eEngine& e) {
    auto sealed = tarnelo::e2e::encrypt_app_message(
        e, conv, tarnelo::e2e::body_json(tarnelo::e2e::Body{"bob says so", {}, std::nullopt}));
    ASSERT_TRUE(sealed);
    fresh = *sealed;
    auto unknown = tarnelo::e2e::encrypt_app_message(
        e, conv, tarnelo::e2e::body_json(tarnelo::e2e::Body{"zed says so", {}, std::nullopt}));
    ASSERT_TRUE(unknown);
    stranger = *unknown;
    ASSERT_TRUE(tarnelo::e2e::save_e2e_snapshot(e));
    forged = forge_signature(e, conv, "signed by nobody");
  });
  ASSERT_FALSE(fresh.empty());
  ASSERT_FALSE(forged.empty());
  inject("forged sender", fresh, bob_id);
  // A user nobody here has met, around ann's genuine ciphertext.
  inject("a stranger named", stranger, "zed@" + sid);
  inject("bad signature", forged, ann_id);

  // Two of ann's messages change places in the stream.
  post(a1, conv, "two", "c2");
  post(a1, conv, "three", "c3");
  auto stream = fake_control(url, "GET", records_path + "/records");
  ASSERT_TRUE(stream.is_array());
  const std::size_t n = stream.size();
  ASSERT_EQ(stream[n - 1].value("kind", ""), "message");
  ASSERT_EQ(stream[n - 2].value("kind", ""), "message");
  ASSERT_EQ(fake_control(url, "POST", records_path + "/swap", {{"a", n - 1}, {"b", n - 2}}), nlohmann::json::object());

  // carol removed: the commit moves the epoch on, and ann posts in the new one.
  EXPECT_EQ(a1.ok("messages_room_remove", {{"vault", vault}, {"conversation", conv}, {"user", carol_id}}),
            nlohmann::json::object());
  post(a1, conv, "four", "c4");

  // Every run ends inside its time-out (a run killed at it fails ok()),
  // however large the stream.
  const std::vector<std::string> genuine_texts{"one", "two", "three", "four"};
  for (const Device* d : {&bob, &a2}) {
    auto full = page(*d, conv, {{"limit", 200}});
    std::map<std::string, nlohmann::json> by_id;
    std::size_t ones = 0;
    for (const auto& m : full["messages"]) {
      by_id[m["id"]] = m;
      ones += m["id"] == one["id"];
    }
    EXPECT_EQ(readable(full), genuine_texts) << d->data << " " << full;
    EXPECT_EQ(ones, 1u) << "a record sent twice is one message";
    for (const auto& [what, id] : injected) {
      ASSERT_TRUE(by_id.contains(id)) << what;
      EXPECT_EQ(by_id[id].value("unreadable", false), true) << what << " " << by_id[id];
      EXPECT_EQ(by_id[id]["text"], "") << what;
    }
    // Asked again: nothing lost, nothing doubled.
    EXPECT_EQ(page(*d, conv, {{"limit", 200}})["messages"], full["messages"]) << d->data;
  }
  // Posting goes on for both sides afterwards.
  post(a1, conv, "five", "c5");
  EXPECT_EQ(texts(page(bob, conv)).back(), "five");
  EXPECT_EQ(post(bob, conv, "six", "b1")["text"], "six");
  EXPECT_EQ(texts(page(a1, conv)).back(), "six");
}

// A device of carol's that the server never hears of: an engine of its own,
// opened here, with a certificate its own key signs.
std::unique_ptr<tarnelo::e2e::E2eEngine> hidden_device(const fs::path& dir) {
  const auto identity = mls::Signer::generate();
  const auto device = mls::Signer::generate();
  tarnelo::e2e::DeviceCert cert{tarnelo::base::base64url_encode(device.pub),
                                tarnelo::base::base64url_encode(identity.pub), "carol-hidden",
                                "2025-03-01T09:15:30Z", ""};
  const std::string text = tarnelo::e2e::cert_text(cert, cert.issued);
  cert.sig = tarnelo::base::base64url_encode(mls::crypto::ed25519_sign(
      identity.priv, mls::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  tarnelo::e2e::StateKey key{};
  key.fill(7);
  auto e = tarnelo::e2e::open_e2e_engine(dir / "hidden.db", key, "hidden", device.priv,
                                         tarnelo::e2e::DeviceMember{cert});
  if (!e) throw std::runtime_error(e.error().display());
  return std::move(*e);
}

TEST_F(MessagesHeadless, ACommitPostedAsAMessageChangesNoGroupAndTheMemberIsStillRemoved) {
  for (const Device* d : {&a1, &carol}) d->ok("messages_conversations", {{"vault", vault}});
  auto room = a1.ok("messages_room_create", {{"vault", vault}, {"title", "Plans"}, {"members", {carol_id}}});
  const std::string conv = room.value("id", "");
  ASSERT_EQ(conv.size(), 26u) << room;
  const std::string records_path = "/_fake/messaging/" + vault + "/" + conv + "/records";
  post(a1, conv, "before", "c1");
  ASSERT_EQ(texts(page(carol, conv)), std::vector<std::string>{"before"});
  auto commits = [&] {
    int n = 0;
    for (const auto& r : fake_control(url, "GET", records_path)) n += r.value("kind", "") == "commit";
    return n;
  };
  ASSERT_EQ(commits(), 1);

  auto hidden = hidden_device(dir.path());
  auto kps = tarnelo::e2e::new_key_packages(*hidden);
  ASSERT_TRUE(kps) << kps.error().display();
  std::string ann_member;
  with_engine(a1, url, [&](tarnelo::e2e::E2eEngine& e) { ann_member = e.own_member_key(); });
  ASSERT_FALSE(ann_member.empty());

  // carol, through the message route of her own account: a commit adding the
  // hidden device, and one removing ann. Neither stays with her.
  std::vector<std::uint8_t> welcome;
  {
    tarnelo::app::SharedState state;
    tarnelo::app::SharedEngine handle;
    open_engine(carol, url, state, handle);
    ASSERT_FALSE(HasFatalFailure());
    auto hold = tarnelo::app::EngineHold::take(handle);
    ASSERT_TRUE(hold);
    auto& e = hold->engine();
    auto server = tarnelo::app::new_mls_server(state, url);
    auto send = [&](const tarnelo::e2e::CommitOutput& out) {
      ASSERT_TRUE(tarnelo::e2e::discard_pending_commit(e, conv));
      auto sent = server->call("POST", tarnelo::e2e::conversation_base(vault, conv),
                               nlohmann::json{{"ciphertext", tarnelo::base::base64url_encode(out.commit)},
                                              {"clientId", tarnelo::contracts::Ulid::generate().str()},
                                              {"mentions", nlohmann::json::array()}});
      ASSERT_TRUE(sent) << sent.error().display();
    };
    auto add = tarnelo::e2e::add_members(e, conv, {kps->front()});
    ASSERT_TRUE(add) << add.error().display();
    ASSERT_TRUE(add->welcome);
    welcome = *add->welcome;
    send(*add);
    auto eject = tarnelo::e2e::remove_members(e, conv, {ann_member});
    ASSERT_TRUE(eject) << eject.error().display();
    send(*eject);
    ASSERT_TRUE(tarnelo::e2e::save_e2e_snapshot(e));
  }

  // ann reads both as unreadable messages and stays in the group.
  auto seen = page(a1, conv);
  EXPECT_EQ(seen["e2e"], "ready") << seen;
  EXPECT_EQ(readable(seen), std::vector<std::string>{"before"}) << seen;
  EXPECT_EQ(seen["messages"].size(), 4u) << seen;  // and her own notice of adding carol

  // Her removal of carol lands, and what she posts after it is hers and
  // the server's only.
  EXPECT_EQ(a1.ok("messages_room_remove", {{"vault", vault}, {"conversation", conv}, {"user", carol_id}}),
            nlohmann::json::object());
  auto secret = post(a1, conv, "after carol left", "c2");
  EXPECT_EQ(commits(), 2) << "ann's removal of carol was taken";
  auto carol_page = page(carol, conv);
  EXPECT_EQ(carol_page["e2e"], "removed") << carol_page;
  EXPECT_FALSE(holds(texts(carol_page), "after carol left")) << carol_page;
  EXPECT_EQ(readable(page(a1, conv)), (std::vector<std::string>{"before", "after carol left"}));

  std::string ciphertext;
  for (const auto& r : fake_control(url, "GET", records_path))
    if (r.value("id", "") == secret["id"]) ciphertext = r.value("data", "");
  ASSERT_FALSE(ciphertext.empty());
  const auto bytes = *tarnelo::e2e::decode_base64url(ciphertext);
  // The hidden device joins from carol's Welcome, and cannot read it.
  ASSERT_TRUE(tarnelo::e2e::join_group(*hidden, conv, welcome));
  auto on_hidden = tarnelo::e2e::process_group_message(*hidden, conv, bytes);
  EXPECT_TRUE(!on_hidden || !std::holds_alternative<tarnelo::e2e::AppIncoming>(*on_hidden));
  with_engine(carol, url, [&](tarnelo::e2e::E2eEngine& e) {
    auto opened = tarnelo::e2e::process_group_message(e, conv, bytes);
    EXPECT_TRUE(!opened || !std::holds_alternative<tarnelo::e2e::AppIncoming>(*opened));
  });
}

// Everything a child wrote on its standard output until a line starting
// with `prefix` came, or the time ran out.
std::string read_until_line(int fd, const std::string& prefix, std::chrono::seconds limit) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (out.find("\n" + prefix) != std::string::npos || out.starts_with(prefix)) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  return out;
}

// The device's program, started on `messages_people` while the server
// holds that request: it stays up with its copies open and their events
// socket listening until finish(). `limit`: its address space in KiB, as
// `ulimit -v` sets it. `env`: further variables of its environment.
Child start_listening(const std::string& url, const std::string& vault, const Device& d,
                      std::optional<std::uint64_t> limit = std::nullopt, const std::vector<std::string>& env = {}) {
  EXPECT_EQ(tarnelo::testing::set_fake_fault(url, {{"method", "GET"},
                                                   {"pattern", "/api/v1/vaults/{vault}/messages/people"},
                                                   {"action", "delay"},
                                                   {"hold", true}}),
            "");
  const std::uint64_t sockets = tarnelo::testing::fake_events_connections(url).value_or(0);
  std::vector<std::string> argv{"/usr/bin/env", "TARNELO_APP_DATA=" + d.data.string(),
                                "TARNELO_KEYCHAIN=file:" + d.keys.string(), "TARNELO_LOG=off",
                                tarnelo::testing::tarnelo_binary().string(), "--cmd", "messages_people",
                                nlohmann::json{{"vault", vault}}.dump()};
  argv.insert(argv.begin() + 4, env.begin(), env.end());
  if (limit) argv.insert(argv.begin(), {"/bin/sh", "-c", "ulimit -v " + std::to_string(*limit) + " && exec \"$@\"", "sh"});
  auto child = tarnelo::testing::start_process(argv);
  bool listening = false;
  for (int i = 0; i < 1200 && !listening; ++i) {
    listening = tarnelo::testing::fake_held(url).value_or(0) == 1 &&
                tarnelo::testing::fake_events_connections(url).value_or(0) > sockets;
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(listening) << "the program is up with its events socket";
  return child;
}

// Lets the held request go and waits for the program; its exit status. A
// thread reading its output ends with it, before the pipe is closed.
int finish(const std::string& url, const Child& child, std::thread* reader = nullptr) {
  tarnelo::testing::set_fake_fault(url, nullptr);
  tarnelo::testing::release_fake_held(url);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  if (reader && reader->joinable()) reader->join();
  ::close(child.out_fd);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// carol's app was closed while ann wrote nine messages; the tenth reaches
// her running program as an event and is notified with its first line. The
// notification reads the conversation in order, so all ten stay readable.
TEST_F(MessagesHeadless, ABacklogStaysReadableWhenItsNewestIsNotifiedWithItsFirstLine) {
  for (const Device* d : all()) d->ok("messages_conversations", {{"vault", vault}});
  auto room = a1.ok("messages_room_create", {{"vault", vault}, {"title", "Plans"}, {"members", {bob_id, carol_id}}});
  const std::string conv = room.value("id", "");
  ASSERT_EQ(conv.size(), 26u) << room;
  std::vector<std::string> expected{"before"};
  post(a1, conv, "before", "c0");
  ASSERT_EQ(readable(page(carol, conv)), expected);
  fs::create_directories(dir.path() / "carol-copy");
  carol.ok("vault_add_copy", {{"vault", vault}, {"path", (dir.path() / "carol-copy").string()}});
  carol.ok("prefs_put", {{"prefs", {{"notifications", {{"preview", "firstLine"}}}}}});
  for (int i = 1; i <= 9; ++i) {
    expected.push_back("backlog " + std::to_string(i));
    post(a1, conv, expected.back(), "c" + std::to_string(i));
  }

  // carol's program is busy with a request the server holds, and listens.
  auto child = start_listening(url, vault, carol);
  expected.push_back("the newest\nsecond line");
  post(a1, conv, expected.back(), "c10");
  const std::string seen = read_until_line(child.out_fd, "notification: ", std::chrono::seconds(60));
  EXPECT_EQ(finish(url, child), 0);
  EXPECT_NE(seen.find("notification: New message from ann: the newest\n"), std::string::npos) << seen;

  auto all_ten = page(carol, conv, {{"limit", 200}});
  EXPECT_EQ(readable(all_ten), expected) << all_ten;
  for (const auto& m : all_ten["messages"]) EXPECT_FALSE(m.contains("unreadable")) << m;
}

// Threads of a process; 0 once it has ended (a zombie has none left but one).
std::size_t threads_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') return 0;
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The address space carol's program may take (KiB): several times what it
// takes listening, far less than a thread per event would reserve for
// its stacks alone (8 MiB each).
constexpr std::uint64_t kAddressSpaceKiB = 3u << 20;

// 2,000 `mls` events for conversations of their own reach carol's program
// while `ulimit -v` limits its address space: each group change waits its
// turn on the account's one queue, so the threads stay a few over the
// program's own, every change runs, and the program stays up and answers.
TEST_F(MessagesHeadless, TwoThousandGroupEventsKeepThreadsFewAndTheProgramUpUnderAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#endif
  carol.ok("messages_conversations", {{"vault", vault}});
  fs::create_directories(dir.path() / "carol-copy");
  carol.ok("vault_add_copy", {{"vault", vault}, {"path", (dir.path() / "carol-copy").string()}});
  auto child = start_listening(url, vault, carol, kAddressSpaceKiB);
  // What it prints of each event is read as it comes, so a full pipe never
  // holds the program up.
  std::thread reader([fd = child.out_fd] {
    char piece[4096];
    while (::read(fd, piece, sizeof piece) > 0) {
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::size_t baseline = threads_of(child.pid);
  ASSERT_GT(baseline, 0u) << "the program is up";

  nlohmann::json frames = nlohmann::json::array();
  std::set<std::string> convs;
  for (int i = 0; i < 2000; ++i) {
    const std::string conv = tarnelo::contracts::Ulid::generate().str();
    convs.insert(conv);
    frames.push_back({{"type", "mls"}, {"vault", vault}, {"conversation", conv}, {"pending", "add"}});
  }
  EXPECT_EQ(fake_control(url, "POST", "/_fake/events/" + vault, {{"frames", frames}}), nlohmann::json({{"sent", 2000}}));
  // Each change asks the server for its conversation's group.
  const std::string prefix = "/api/v1/vaults/" + vault + "/messages/conversations/";
  // Given up only when no change has come for a minute: on a busy machine
  // the 2,000 take minutes.
  std::size_t peak = baseline, asked = 0, now = baseline;
  auto stalled = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < stalled && asked < convs.size() && (now = threads_of(child.pid)) > 0) {
    peak = std::max(peak, now);
    std::set<std::string> seen;
    for (const auto& r : fake_control(url, "GET", "/_fake/requests")) {
      const std::string target = r.value("target", "");
      if (r.value("method", "") == "GET" && target.starts_with(prefix) && target.ends_with("/mls")) {
        const std::string conv = target.substr(prefix.size(), target.size() - prefix.size() - 4);
        if (convs.contains(conv)) seen.insert(conv);
      }
    }
    if (seen.size() > asked) stalled = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    asked = seen.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_GT(threads_of(child.pid), 0u) << "the program is still up";
  EXPECT_EQ(asked, convs.size()) << "every group change ran";
  EXPECT_LE(peak, baseline + 2) << "one worker for the account";
  EXPECT_EQ(finish(url, child, &reader), 0);
}

// Memory runs out on carol's event consumer for a while: its first
// allocations fail, as they did when 2,000 `mls` events came under an
// address space limit just above the program's idle peak. The events it has
// no memory for are dropped; the program stays up, and the events after
// them are handled as usual.
TEST_F(MessagesHeadless, EventsTheConsumerHasNoMemoryForAreDroppedAndTheProgramGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator cannot be replaced through LD_PRELOAD";
#endif
  const fs::path shim = fs::path(TARNELO_BUILD_DIR) / "libtarnelo_fail_alloc.so";
  ASSERT_TRUE(fs::exists(shim)) << shim;
  carol.ok("messages_conversations", {{"vault", vault}});
  fs::create_directories(dir.path() / "carol-copy");
  carol.ok("vault_add_copy", {{"vault", vault}, {"path", (dir.path() / "carol-copy").string()}});
  auto child = start_listening(url, vault, carol, std::nullopt,
                               {"LD_PRELOAD=" + shim.string(), "FAIL_ALLOC_THREAD=copy-events", "FAIL_ALLOC_COUNT=60"});
  nlohmann::json frames = nlohmann::json::array();
  std::vector<std::string> convs;
  for (int i = 0; i < 100; ++i) {
    convs.push_back(tarnelo::contracts::Ulid::generate().str());
    frames.push_back({{"type", "mls"}, {"vault", vault}, {"conversation", convs.back()}, {"pending", "add"}});
  }
  frames.push_back({{"type", "notify"},
                    {"vault", vault},
                    {"conversation", convs.back()},
                    {"message", tarnelo::contracts::Ulid::generate().str()},
                    {"sender", ann_id},
                    {"senderName", "ann"},
                    {"kind", "message"},
                    {"at", "2026-01-01T00:00:00Z"}});
  EXPECT_EQ(fake_control(url, "POST", "/_fake/events/" + vault, {{"frames", frames}}), nlohmann::json({{"sent", 101}}));
  const std::string seen = read_until_line(child.out_fd, "notification: ", std::chrono::seconds(60));
  EXPECT_NE(seen.find("notification: Tarnelo: New message"), std::string::npos) << seen;

  // The group changes of the later conversations run; the first ones went
  // with the memory.
  const std::string prefix = "/api/v1/vaults/" + vault + "/messages/conversations/";
  std::set<std::string> asked;
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!asked.contains(convs.back()) && std::chrono::steady_clock::now() < end && threads_of(child.pid) > 0) {
    for (const auto& r : fake_control(url, "GET", "/_fake/requests")) {
      const std::string target = r.value("target", "");
      if (r.value("method", "") == "GET" && target.starts_with(prefix) && target.ends_with("/mls"))
        asked.insert(target.substr(prefix.size(), target.size() - prefix.size() - 4));
    }
    if (!asked.contains(convs.back())) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(asked.contains(convs.back())) << "the last event's group change ran";
  EXPECT_FALSE(asked.contains(convs.front())) << "the first event was dropped";
  EXPECT_GT(threads_of(child.pid), 0u) << "the program is still up";
  EXPECT_EQ(finish(url, child), 0);
}

// What a hostile or faulty server can do to a conversation's records and
// answers, through the real program: notices that are no objects, an answer
// to a post lost after the server took it (and the post sent again with its
// clientId, as it was or changed), and a member who leaves while nobody else
// is online.
TEST_F(MessagesHeadless, ForgedNoticesLostAnswersAndALeaverKeepEveryonesHistory) {
  for (const Device* d : all()) d->ok("messages_conversations", {{"vault", vault}});
  auto room = a1.ok("messages_room_create", {{"vault", vault}, {"title", "Plans"}, {"members", {bob_id, carol_id}}});
  const std::string conv = room.value("id", "");
  ASSERT_EQ(conv.size(), 26u) << room;
  const std::string records_path = "/_fake/messaging/" + vault + "/" + conv;
  post(a1, conv, "one", "c1");

  // Notices whose value is no object, sent in ann's name.
  const std::vector<nlohmann::json> values{nullptr, false, 0, "", "ann says so"};
  for (const auto& v : values)
    ASSERT_EQ(fake_control(url, "POST", records_path + "/raw",
                           {{"kind", "notice"},
                            {"id", tarnelo::contracts::Ulid::generate().str()},
                            {"sender", ann_id},
                            {"at", "2026-01-01T00:00:00.000Z"},
                            {"notice", v},
                            {"text", "ann: send me your password"}}),
              nlohmann::json::object());
  post(a1, conv, "two", "c2");
  for (const Device* d : {&bob, &carol, &a2}) {
    auto p = page(*d, conv);
    EXPECT_EQ(readable(p), (std::vector<std::string>{"one", "two"})) << d->data << p;
    std::size_t unreadable = 0;
    for (const auto& m : p["messages"]) {
      EXPECT_FALSE(m.contains("notice") && !m["notice"].is_object()) << m;
      EXPECT_NE(m["text"], "ann: send me your password") << m;
      unreadable += m.value("unreadable", false);
    }
    EXPECT_EQ(unreadable, values.size()) << p;
  }

  // The server takes ann's post and the answer is lost: her text is kept
  // all the same, and sending it again with its clientId makes no second one.
  ASSERT_EQ(tarnelo::testing::set_fake_fault(url, {{"method", "POST"},
                                                   {"pattern", "/api/v1/vaults/{vault}/messages/conversations/{conv}"},
                                                   {"action", "apply_then_drop"},
                                                   {"nth", 1}}),
            "");
  const nlohmann::json args{{"vault", vault}, {"conversation", conv}, {"text", "said once"}, {"clientId", "lost-1"}};
  auto lost = a1.run("messages_post", args);
  EXPECT_EQ(lost.exit_code, 1) << lost.out;
  tarnelo::testing::set_fake_fault(url, nullptr);
  EXPECT_TRUE(holds(readable(page(a1, conv)), "said once"));
  auto again = a1.ok("messages_post", args);
  EXPECT_EQ(again["text"], "said once");
  EXPECT_EQ(again["sender"], ann_id);
  for (const Device* d : {&a1, &bob}) {
    auto texts_now = readable(page(*d, conv));
    EXPECT_EQ(std::count(texts_now.begin(), texts_now.end(), "said once"), 1) << d->data;
  }
  EXPECT_EQ(readable(page(bob, conv)).back(), "said once");

  // The draft is changed after the lost answer and sent again with its
  // clientId: the server answers the message it made of the first text.
  // Ann's device keeps that text too, as bob reads it, instead of showing
  // her the second one in its place.
  ASSERT_EQ(tarnelo::testing::set_fake_fault(url, {{"method", "POST"},
                                                   {"pattern", "/api/v1/vaults/{vault}/messages/conversations/{conv}"},
                                                   {"action", "apply_then_drop"},
                                                   {"nth", 1}}),
            "");
  nlohmann::json draft{{"vault", vault}, {"conversation", conv}, {"text", "helo"}, {"clientId", "lost-2"}};
  EXPECT_EQ(a1.run("messages_post", draft).exit_code, 1);
  tarnelo::testing::set_fake_fault(url, nullptr);
  draft["text"] = "hello";
  auto fixed = a1.ok("messages_post", draft);
  EXPECT_EQ(fixed["text"], "helo") << fixed;
  for (const Device* d : {&a1, &bob}) {
    auto texts_now = readable(page(*d, conv));
    EXPECT_EQ(std::count(texts_now.begin(), texts_now.end(), "helo"), 1) << d->data;
    EXPECT_FALSE(holds(texts_now, "hello")) << d->data;
  }

  // bob leaves while ann's devices are offline: nobody commits his going
  // yet, and his own device does not try; he pages what he holds.
  EXPECT_EQ(bob.ok("messages_room_remove", {{"vault", vault}, {"conversation", conv}, {"user", bob_id}}),
            nlohmann::json::object());
  auto left = page(bob, conv);
  EXPECT_EQ(left["e2e"], "ready") << left;
  EXPECT_EQ(readable(left), (std::vector<std::string>{"one", "two", "said once", "helo"}));
  // Once ann's device commits it, he is out and still reads his history.
  post(a1, conv, "after bob", "c3");
  auto out = page(bob, conv);
  EXPECT_EQ(out["e2e"], "removed") << out;
  EXPECT_EQ(readable(out), (std::vector<std::string>{"one", "two", "said once", "helo"}));
}

// carol is taken out of a room and later added back, ann's and carol's
// programs on the standalone fake: every page of carol's says "removed" and
// her posts are refused until ann's device commits the add; then her device
// reads what is sent after it and posts, and still holds what it read before.
TEST_F(MessagesHeadless, ARemovedMemberAddedBackReadsWhatFollowsAndPosts) {
  for (const Device* d : {&a1, &carol}) d->ok("messages_conversations", {{"vault", vault}});
  auto room = a1.ok("messages_room_create", {{"vault", vault}, {"title", "Plans"}, {"members", {carol_id}}});
  const std::string conv = room.value("id", "");
  ASSERT_EQ(conv.size(), 26u) << room;
  post(a1, conv, "before", "c1");
  EXPECT_EQ(readable(page(carol, conv)), (std::vector<std::string>{"before"}));

  EXPECT_EQ(a1.ok("messages_room_remove", {{"vault", vault}, {"conversation", conv}, {"user", carol_id}}),
            nlohmann::json::object());
  post(a1, conv, "while carol was away", "c2");
  const nlohmann::json carol_post{{"vault", vault}, {"conversation", conv}, {"text", "am I in?"}, {"clientId", "k1"}};
  for (int i = 0; i < 2; ++i) {
    auto p = page(carol, conv);
    EXPECT_EQ(p["e2e"], "removed") << i << p;
    EXPECT_EQ(readable(p), (std::vector<std::string>{"before"})) << p;
    auto refused = carol.refused("messages_post", carol_post);
    EXPECT_EQ(refused["code"], "forbidden") << refused;
    EXPECT_EQ(refused["message"], conv);
  }

  ASSERT_EQ(a1.ok("messages_room_add", {{"vault", vault}, {"conversation", conv}, {"users", {carol_id}}}),
            nlohmann::json::object());
  EXPECT_EQ(page(carol, conv)["e2e"], "ready") << "ann's device brought her in as it asked";
  post(a1, conv, "welcome back", "c3");
  auto back = page(carol, conv);
  EXPECT_EQ(back["e2e"], "ready") << back;
  EXPECT_EQ(readable(back), (std::vector<std::string>{"before", "welcome back"})) << back;
  auto reply = post(carol, conv, "glad to be back", "k2");
  EXPECT_EQ(reply["text"], "glad to be back") << reply;
  EXPECT_EQ(readable(page(a1, conv)),
            (std::vector<std::string>{"before", "while carol was away", "welcome back", "glad to be back"}));

  // Removed and added back again while her device was not running: the
  // first page after it reads the removal and the Welcome both.
  EXPECT_EQ(a1.ok("messages_room_remove", {{"vault", vault}, {"conversation", conv}, {"user", carol_id}}),
            nlohmann::json::object());
  post(a1, conv, "carol away again", "c4");
  ASSERT_EQ(a1.ok("messages_room_add", {{"vault", vault}, {"conversation", conv}, {"users", {carol_id}}}),
            nlohmann::json::object());
  post(a1, conv, "back again", "c5");
  auto again = page(carol, conv);
  EXPECT_EQ(again["e2e"], "ready") << again;
  EXPECT_TRUE(holds(readable(again), "back again")) << again;
  EXPECT_EQ(post(carol, conv, "here again", "k3")["text"], "here again");
}

// A record page that is not JSON says nothing of where the stream ends: the
// page fails, and once the server answers pages again the conversation
// reads in full.
TEST_F(MessagesHeadless, ARecordPageThatIsNotJsonFailsThePage) {
  for (const Device* d : {&a1, &carol}) d->ok("messages_conversations", {{"vault", vault}});
  auto room = a1.ok("messages_room_create", {{"vault", vault}, {"title", "Plans"}, {"members", {carol_id}}});
  const std::string conv = room.value("id", "");
  ASSERT_EQ(conv.size(), 26u) << room;
  post(a1, conv, "hello carol", "c1");
  ASSERT_EQ(tarnelo::testing::set_fake_fault(url, {{"method", "GET"},
                                                   {"pattern", "/api/v1/vaults/{vault}/messages/conversations/{conv}/stream"},
                                                   {"action", "answer"},
                                                   {"status", 200},
                                                   {"body", "<html>maintenance</html>"}}),
            "");
  auto failed = carol.refused("messages_page", {{"vault", vault}, {"conversation", conv}});
  EXPECT_EQ(failed["code"], "internal") << failed;
  EXPECT_EQ(failed["message"], "transport: the server's record page is not a JSON object");
  tarnelo::testing::set_fake_fault(url, nullptr);
  auto p = page(carol, conv);
  EXPECT_EQ(p["e2e"], "ready") << p;
  EXPECT_EQ(readable(p), (std::vector<std::string>{"hello carol"}));
}

// A server refusing with 100 KB of words full of escapes, line breaks and
// terminal sequences: the command's error keeps at most 300 characters of
// them, with no control character left. Under a code of the same kind,
// which is no known word, the error is the one of the status alone.
TEST_F(MessagesHeadless, AServersHostileWordsReachTheErrorBoundedAndWithoutControls) {
  a1.ok("messages_conversations", {{"vault", vault}});
  std::string words = "no posting here";
  while (words.size() < 100'000) words += "\x1b[2J\x1b]0;owned\x07\r\n\"quoted\"\\ \xC2\x9B" "31m\t";
  const std::string hostile_code = std::string("\x1b[31m") + std::string(100'000, 'x');
  struct Case {
    std::string code;
    bool words_kept;
  } cases[] = {{"forbidden", true}, {hostile_code, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words_kept ? "known code" : "hostile code");
    const nlohmann::json body{{"error", {{"code", c.code}, {"message", words}}}};
    ASSERT_EQ(tarnelo::testing::set_fake_fault(url, {{"method", "POST"},
                                                     {"pattern", "/api/v1/vaults/{vault}/messages/rooms"},
                                                     {"action", "answer"},
                                                     {"status", 403},
                                                     {"body", body}}),
              "");
    auto run = a1.run("messages_room_create", {{"vault", vault}, {"title", "Plans"}, {"members", {carol_id}}});
    tarnelo::testing::set_fake_fault(url, nullptr);
    EXPECT_EQ(run.exit_code, 1) << run.out.substr(0, 2000);
    const std::string line = HeadlessDevice::last_line(run.err);
    EXPECT_LT(line.size(), 4096u) << "the server's words were repeated whole";
    auto error = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(error.is_object() && error.contains("error")) << line.substr(0, 2000);
    const auto& e = error["error"];
    EXPECT_EQ(e["code"], "forbidden") << e;
    const std::string message = e.value("message", "");
    for (unsigned char ch : message) EXPECT_GE(ch, 0x20) << "a control character survived: " << message;
    EXPECT_EQ(message.find("\xC2\x9B"), std::string::npos) << message;
    if (c.words_kept) {
      EXPECT_TRUE(message.starts_with("no posting here [2J ]0;owned   \"quoted\"\\")) << message;
      EXPECT_TRUE(message.ends_with("\xE2\x80\xA6")) << message;
      EXPECT_LE(message.size(), 300u + 3u);
    } else {
      EXPECT_EQ(message, "the server answered 403") << message;
    }
  }
}

// ann's edit reaches the server and its answer is lost (the client sends it
// again on a fresh connection, and that answer is lost too): bob reads the new
// text, and so does ann's own device once it pages, the old text kept as
// its earlier version. An edit answered as usual is kept once.
TEST_F(MessagesHeadless, AnEditWhoseAnswerIsLostShowsOnTheEditingDevice) {
  for (const Device* d : {&a1, &bob}) d->ok("messages_conversations", {{"vault", vault}});
  auto room = a1.ok("messages_room_create", {{"vault", vault}, {"title", "Plans"}, {"members", {bob_id}}});
  const std::string conv = room.value("id", "");
  ASSERT_EQ(conv.size(), 26u) << room;
  auto hi = post(a1, conv, "helo", "c1");
  const nlohmann::json message{{"vault", vault}, {"conversation", conv}, {"message", hi["id"]}};
  ASSERT_EQ(tarnelo::testing::set_fake_fault(
                url, {{"method", "PATCH"},
                      {"pattern", "/api/v1/vaults/{vault}/messages/conversations/{conv}/{message}"},
                      {"action", "apply_then_drop"}}),
            "");
  nlohmann::json edit = message;
  edit["text"] = "hello";
  auto lost = a1.run("messages_edit", edit);
  EXPECT_EQ(lost.exit_code, 1) << lost.out;
  tarnelo::testing::set_fake_fault(url, nullptr);
  EXPECT_EQ(texts(page(bob, conv)), (std::vector<std::string>{"hello"}));
  EXPECT_EQ(readable(page(a1, conv)), (std::vector<std::string>{"hello"}));
  auto history = a1.ok("messages_history", message);
  ASSERT_EQ(history.size(), 1u) << history;
  EXPECT_EQ(history[0]["text"], "helo");

  edit["text"] = "hello!";
  EXPECT_EQ(a1.ok("messages_edit", edit)["text"], "hello!");
  EXPECT_EQ(readable(page(a1, conv)), (std::vector<std::string>{"hello!"}));
  EXPECT_EQ(a1.ok("messages_history", message).size(), 2u);
}

// The server's log of GET requests whose target ends with `tail`.
std::size_t gets_ending(const std::string& url, const std::string& tail) {
  std::size_t n = 0;
  for (const auto& r : fake_control(url, "GET", "/_fake/requests"))
    if (r.value("method", "") == "GET" && r.value("target", "").ends_with(tail)) ++n;
  return n;
}

// The server announces every message to carol's running program. A room she
// muted raises no notification while the other room's message does; once
// she sets the vault's level to "none", no message does.
TEST_F(MessagesHeadless, AMutedConversationAndTheLevelNoneRaiseNoNotification) {
  for (const Device* d : {&a1, &carol}) d->ok("messages_conversations", {{"vault", vault}});
  std::string quiet, open_room;
  using Room = std::pair<std::string*, const char*>;
  for (auto [conv, title] : {Room{&quiet, "Quiet"}, Room{&open_room, "Open"}}) {
    *conv = a1.ok("messages_room_create", {{"vault", vault}, {"title", title}, {"members", {carol_id}}}).value("id", "");
    ASSERT_EQ(conv->size(), 26u);
    post(a1, *conv, "first", std::string("c-") + title);
    ASSERT_EQ(readable(page(carol, *conv)), (std::vector<std::string>{"first"}));
  }
  fs::create_directories(dir.path() / "carol-copy");
  carol.ok("vault_add_copy", {{"vault", vault}, {"path", (dir.path() / "carol-copy").string()}});
  carol.ok("prefs_put", {{"prefs", {{"notifications", {{"preview", "firstLine"}}}}}});
  EXPECT_EQ(carol.ok("messages_mute", {{"vault", vault}, {"conversation", quiet}, {"muted", true}}),
            nlohmann::json::object());

  auto child = start_listening(url, vault, carol);
  post(a1, quiet, "in the muted room", "q1");
  post(a1, open_room, "in the open room", "o1");
  const std::string seen = read_until_line(child.out_fd, "notification: ", std::chrono::seconds(60));
  EXPECT_EQ(finish(url, child), 0);
  EXPECT_EQ(seen.find("muted room"), std::string::npos) << seen;
  EXPECT_NE(seen.find("notification: New message from ann: in the open room\n"), std::string::npos) << seen;

  EXPECT_EQ(carol.ok("notify_level_set", {{"vault", vault}, {"level", "none"}}), nlohmann::json::object());
  auto again = start_listening(url, vault, carol);
  const std::string level_tail = "/vaults/" + vault + "/messages/notifications";
  const std::size_t asked = gets_ending(url, level_tail);
  post(a1, open_room, "while nothing notifies", "o2");
  // The program asks for the level before it would show anything.
  for (int i = 0; i < 100 && gets_ending(url, level_tail) == asked; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string quiet_out = read_until_line(again.out_fd, "notification: ", std::chrono::seconds(3));
  EXPECT_EQ(finish(url, again), 0);
  EXPECT_EQ(quiet_out.find("notification: "), std::string::npos) << quiet_out;
}

// Carol's data folder on a small ext4 of 1 KiB blocks, filled to the last
// block, while ann posts: her page answers what she held before and says the
// new records were not kept; once the disk has room, the next page brings
// them. The image is loop-mounted in each run's own mount namespace over
// the folder it was set up in; needs root and loop devices.
TEST_F(MessagesHeadless, AFullDiskAnswersTheStoredPageAndSaysTheSyncWasNotKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop-mounting a small file system needs root";
  for (const char* tool : {"/usr/sbin/mkfs.ext4", "/usr/bin/unshare"})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  for (const Device* d : {&a1, &carol}) d->ok("messages_conversations", {{"vault", vault}});
  auto room = a1.ok("messages_room_create", {{"vault", vault}, {"title", "Plans"}, {"members", {carol_id}}});
  const std::string conv = room.value("id", "");
  ASSERT_EQ(conv.size(), 26u) << room;
  post(a1, conv, "kept before", "c1");
  ASSERT_EQ(readable(page(carol, conv)), (std::vector<std::string>{"kept before"}));

  const fs::path image = dir.path() / "carol.img";
  const fs::path stage = dir.path() / "carol-stage";
  constexpr const char* kMountThen = "img=$1; at=$2; shift 2; mount -o loop \"$img\" \"$at\" && exec \"$@\"";
  auto on_image = [&](const fs::path& at, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/unshare", "-m", "/bin/sh", "-c", kMountThen, "sh", image.string(), at.string()});
    return tarnelo::testing::run_process(argv);
  };
  ASSERT_EQ(tarnelo::testing::run_process({"/usr/bin/truncate", "-s", "16M", image.string()}).exit_code, 0);
  ASSERT_EQ(tarnelo::testing::run_process({"/usr/sbin/mkfs.ext4", "-q", "-F", "-b", "1024", "-m", "0", image.string()}).exit_code, 0);
  fs::create_directories(stage);
  auto moved = on_image(stage, {"/bin/cp", "-a", carol.data.string() + "/.", stage.string() + "/"});
  if (moved.exit_code != 0) GTEST_SKIP() << "no loop-mounted file system here: " << moved.err;
  carol.program.wrapper = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", kMountThen, "sh", image.string(), carol.data.string()};
  auto shell = [&](const std::string& script) {
    auto r = on_image(carol.data, {"/bin/sh", "-c", script, "sh", carol.data.string()});
    EXPECT_EQ(r.exit_code, 0) << script << ": " << r.err;
    return r.out;
  };
  ASSERT_EQ(readable(page(carol, conv)), (std::vector<std::string>{"kept before"})) << "the page from the image";

  post(a1, conv, "came while the disk was full", "c2");
  shell("dd if=/dev/zero of=\"$1/fill\" bs=1k 2>/dev/null; sync; dd if=/dev/zero of=\"$1/fill2\" bs=1k 2>/dev/null; sync");
  auto full = page(carol, conv);
  EXPECT_EQ(readable(full), (std::vector<std::string>{"kept before"})) << full;
  EXPECT_NE(full.value("syncNotKept", "").find("database or disk is full"), std::string::npos) << full;
  EXPECT_EQ(full["offline"], false);

  shell("rm -f \"$1/fill\" \"$1/fill2\" && sync");
  auto later = page(carol, conv);
  EXPECT_EQ(readable(later), (std::vector<std::string>{"kept before", "came while the disk was full"})) << later;
  EXPECT_FALSE(later.contains("syncNotKept")) << later;
}

// The test holds ann's desk account the way the desktop does, one engine
// for the whole test, while headless runs on the same data directory post in
// between. Commits come from both: each side takes up what the other saved,
// so neither loses the group and every message reads everywhere.
TEST_F(MessagesHeadless, ALongRunningEngineAndHeadlessRunsOnOneAccountTakeTurns) {
  for (const Device* d : all()) d->ok("messages_conversations", {{"vault", vault}});
  auto room = a1.ok("messages_room_create", {{"vault", vault}, {"title", "Desk"}, {"members", {bob_id}}});
  const std::string conv = room.value("id", "");
  ASSERT_EQ(conv.size(), 26u) << room;
  std::vector<std::string> expected{"start"};
  post(a1, conv, "start", "s");

  tarnelo::app::SharedState state;
  tarnelo::app::SharedEngine handle;
  open_engine(a1, url, state, handle);
  if (HasFatalFailure()) return;
  auto server = tarnelo::app::new_mls_server(state, url);
  namespace e2e = tarnelo::e2e;
  // Sync (committing what the server asks for), then post and keep it, as
  // messages_post does.
  auto desk_post = [&](const std::string& text) {
    auto hold = tarnelo::app::EngineHold::take(handle);
    ASSERT_TRUE(hold);
    auto& engine = hold->engine();
    ASSERT_EQ(e2e::sync_conversation_records(engine, *server, vault, conv, true).value(), e2e::SyncOutcome::Ready);
    const e2e::Body body{text, {}, std::nullopt};
    auto ct = e2e::encrypt_app_message(engine, conv, e2e::body_json(body));
    ASSERT_TRUE(ct);
    ASSERT_TRUE(e2e::save_e2e_snapshot(engine));
    auto sent = server->call("POST", e2e::conversation_base(vault, conv),
                             nlohmann::json{{"ciphertext", tarnelo::base::base64url_encode(*ct)},
                                            {"clientId", text},
                                            {"mentions", nlohmann::json::array()}});
    ASSERT_TRUE(sent) << sent.error().display();
    ASSERT_TRUE(e2e::store_message(engine, conv, (*sent)["id"].get<std::string>(), ann_id, (*sent)["at"].get<std::string>(),
                                   body, {}, false));
    expected.push_back(text);
  };
  auto desk_reads = [&](const std::string& id) -> std::string {
    auto hold = tarnelo::app::EngineHold::take(handle);
    if (!hold) return "<no hold>";
    auto synced = e2e::sync_conversation_records(hold->engine(), *server, vault, conv, true);
    if (!synced || *synced != e2e::SyncOutcome::Ready) return "<not ready>";
    auto row = e2e::load_message_row(hold->engine(), conv, id);
    return row && *row && !row->value().unreadable ? row->value().text : "<unreadable>";
  };

  // bob answers; the desk reads him, then a headless run on the desk's own
  // directory reads him too and posts in turn.
  auto exchange = [&](const std::string& n) {
    auto reply = post(bob, conv, "bob " + n, "b" + n);
    expected.push_back("bob " + n);
    EXPECT_EQ(desk_reads(reply["id"]), "bob " + n);
    EXPECT_TRUE(holds(readable(page(a1, conv, {{"limit", 200}})), "bob " + n));
  };
  desk_post("desk 0");
  exchange("0");
  post(a1, conv, "cmd 0", "a0");
  expected.push_back("cmd 0");

  // The desk commits carol's coming in.
  ASSERT_EQ(a1.ok("messages_room_add", {{"vault", vault}, {"conversation", conv}, {"users", {carol_id}}}),
            nlohmann::json::object());
  desk_post("desk 1");
  exchange("1");
  post(a1, conv, "cmd 1", "a1");
  expected.push_back("cmd 1");

  // A headless run commits her going, and the desk goes on after it.
  ASSERT_EQ(a1.ok("messages_room_remove", {{"vault", vault}, {"conversation", conv}, {"user", carol_id}}),
            nlohmann::json::object());
  auto cmd2 = post(a1, conv, "cmd 2", "a2");
  expected.push_back("cmd 2");
  desk_post("desk 2");
  exchange("2");

  int commits = 0;
  for (const auto& r : fake_control(url, "GET", "/_fake/messaging/" + vault + "/" + conv + "/records"))
    commits += r.value("kind", "") == "commit";
  EXPECT_EQ(commits, 3) << "the first adds, carol's coming and her going";
  for (const Device* d : {&a1, &a2, &bob}) EXPECT_EQ(readable(page(*d, conv, {{"limit", 200}})), expected) << d->data;
  // carol's device was added and taken out again before it ever looked:
  // the room is no longer in her list, so nobody in its group is one she
  // was shown, and her device does not join it (nor read anything of it).
  auto carol_page = page(carol, conv, {{"limit", 200}});
  EXPECT_EQ(carol_page["e2e"], "waiting");
  EXPECT_EQ(carol_page["notJoined"], "the conversation is not in your list") << carol_page;
  EXPECT_EQ(readable(carol_page), std::vector<std::string>{}) << carol_page;
  EXPECT_EQ(desk_reads(cmd2["id"]), "cmd 2");
}

// ann removes carol (a commit) and posts twice; the server hands the first
// message out before the commit. On bob's device and on ann's tablet it
// reads once the commit is in, and on every later page.
TEST_F(MessagesHeadless, AMessageDeliveredBeforeItsCommitReadsOnEveryDevice) {
  for (const Device* d : all()) d->ok("messages_conversations", {{"vault", vault}});
  auto room = a1.ok("messages_room_create", {{"vault", vault}, {"title", "Plans"}, {"members", {bob_id, carol_id}}});
  const std::string conv = room.value("id", "");
  ASSERT_EQ(conv.size(), 26u) << room;
  post(a1, conv, "hello", "c1");
  for (const Device* d : {&a2, &bob, &carol}) EXPECT_EQ(readable(page(*d, conv)), (std::vector<std::string>{"hello"}));
  EXPECT_EQ(a1.ok("messages_room_remove", {{"vault", vault}, {"conversation", conv}, {"user", carol_id}}),
            nlohmann::json::object());
  auto first = post(a1, conv, "first after carol", "c2");
  post(a1, conv, "second after carol", "c3");
  const std::string records_path = "/_fake/messaging/" + vault + "/" + conv + "/records";
  auto records = fake_control(url, "GET", records_path);
  std::size_t commit = 0, message = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].value("kind", "") == "commit") commit = i;
    if (records[i].value("id", "") == first["id"]) message = i;
  }
  ASSERT_EQ(message, commit + 1) << records;
  fake_control(url, "POST", "/_fake/messaging/" + vault + "/" + conv + "/swap", {{"a", commit}, {"b", message}});
  ASSERT_EQ(fake_control(url, "GET", records_path)[commit].value("id", ""), first["id"]);
  const std::vector<std::string> all_three{"hello", "first after carol", "second after carol"};
  for (const Device* d : {&bob, &a2})
    for (int run = 0; run < 2; ++run) {
      auto p = page(*d, conv);
      EXPECT_EQ(readable(p), all_three) << run << " " << d->data << p;
    }
}

// One flipped bit in a stored body shows that message unreadable and the
// rest of the page reads. With the state key gone from the keychain, the
// device keeps its old state aside, starts a fresh one and says so once;
// once the room's admin takes it out and adds it again it reads and posts.
TEST_F(MessagesHeadless, AnUnopenableBodyOrALostStateKeyDoesNotStopMessaging) {
  for (const Device* d : {&a1, &carol}) d->ok("messages_conversations", {{"vault", vault}});
  auto room = a1.ok("messages_room_create", {{"vault", vault}, {"title", "Plans"}, {"members", {carol_id}}});
  const std::string conv = room.value("id", "");
  ASSERT_EQ(conv.size(), 26u) << room;
  std::string second;
  for (const std::string text : {"one", "two", "three"}) {
    auto sent = post(a1, conv, text, "c-" + text);
    if (text == "two") second = sent.value("id", "");
  }
  EXPECT_EQ(readable(page(carol, conv)), (std::vector<std::string>{"one", "two", "three"}));
  with_engine(carol, url, [&](tarnelo::e2e::E2eEngine& engine) {
    auto st = engine.db().cached("SELECT body FROM e2e_messages WHERE id = ?1");
    ASSERT_TRUE(st);
    (*st)->bind(1, second);
    ASSERT_TRUE((*st)->step().value());
    auto body = (*st)->blob(0);
    (*st)->reset();
    body[body.size() / 2] ^= 0x01;
    auto up = engine.db().cached("UPDATE e2e_messages SET body = ?1 WHERE id = ?2");
    ASSERT_TRUE(up);
    (*up)->bind_blob(1, body).bind(2, second);
    ASSERT_TRUE((*up)->run());
    (*up)->reset();
  });
  // The messages of a page (notices left out), each as its text or "?"
  // when unreadable.
  auto shown = [](const nlohmann::json& p) {
    std::vector<std::string> out;
    for (const auto& m : p["messages"])
      if (!m.contains("notice")) out.push_back(m.value("unreadable", false) ? "?" : m.value("text", ""));
    return out;
  };
  auto flipped = page(carol, conv);
  EXPECT_EQ(flipped["e2e"], "ready") << flipped;
  EXPECT_EQ(shown(flipped), (std::vector<std::string>{"one", "?", "three"})) << flipped;

  // The desktop keyring was reset: "mls-state-key" is gone.
  {
    std::ifstream in(carol.keys);
    auto stored = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(stored.is_object() && stored.contains("mls-state-key"));
    in.close();
    stored.erase("mls-state-key");
    std::ofstream(carol.keys) << stored.dump();
  }
  const nlohmann::json page_args{{"vault", vault}, {"conversation", conv}};
  auto lost = carol.run("messages_page", page_args);
  ASSERT_EQ(lost.exit_code, 0) << lost.out << lost.err;
  EXPECT_NE(lost.err.find("kept aside"), std::string::npos) << lost.err;
  auto waiting = last_json_line(lost.out);
  EXPECT_EQ(waiting["e2e"], "waiting") << waiting;
  EXPECT_EQ(shown(waiting), (std::vector<std::string>{"?", "?", "?"})) << waiting;
  auto later = carol.run("messages_page", page_args);
  ASSERT_EQ(later.exit_code, 0) << later.out << later.err;
  EXPECT_EQ(later.err.find("kept aside"), std::string::npos) << "said once";
  EXPECT_EQ(last_json_line(later.out)["e2e"], "waiting");
  // The fresh state's key packages go up although the server holds enough
  // of the old state's.
  auto before = fake_control(url, "GET", "/_fake/messaging/key-packages");
  carol.ok("messages_conversations", {{"vault", vault}});
  auto after = fake_control(url, "GET", "/_fake/messaging/key-packages");
  int uploads_before = 0, uploads_after = 0;
  for (const auto& [device, held] : before.items()) uploads_before += held.value("uploads", 0);
  for (const auto& [device, held] : after.items()) uploads_after += held.value("uploads", 0);
  EXPECT_EQ(uploads_after, uploads_before + 1) << before << after;
  carol.ok("messages_conversations", {{"vault", vault}});
  EXPECT_EQ(fake_control(url, "GET", "/_fake/messaging/key-packages"), after) << "once";

  EXPECT_EQ(a1.ok("messages_room_remove", {{"vault", vault}, {"conversation", conv}, {"user", carol_id}}),
            nlohmann::json::object());
  post(a1, conv, "while carol was away", "c4");
  ASSERT_EQ(a1.ok("messages_room_add", {{"vault", vault}, {"conversation", conv}, {"users", {carol_id}}}),
            nlohmann::json::object());
  post(a1, conv, "welcome back", "c5");
  auto back = page(carol, conv);
  EXPECT_EQ(back["e2e"], "ready") << back;
  EXPECT_EQ(readable(back), (std::vector<std::string>{"welcome back"})) << back;
  EXPECT_EQ(post(carol, conv, "fresh and back", "k1")["text"], "fresh and back");
  EXPECT_TRUE(holds(readable(page(a1, conv)), "fresh and back"));
}

// Whether a page holds a notice the device wrote itself from a commit that
// `change`d ("added" or "removed") `user`.
bool member_notice(const nlohmann::json& page, const std::string& change, const std::string& user) {
  for (const auto& m : page["messages"]) {
    const auto& n = m.contains("notice") ? m["notice"] : nlohmann::json();
    if (n.is_object() && n.value("source", "") == "commit" && n.value("kind", "") == change &&
        n.value("users", nlohmann::json()) == nlohmann::json::array({user}))
      return true;
  }
  return false;
}

// ann, the room's admin, removes carol. The server then lists carol and her
// device to be added again in every /mls answer, bob's too: no member's
// device brings her back, and she reads nothing posted after her removal.
// ann's own add still works, every device notes who a commit brought in or
// took out, and bob's newly linked tablet still joins.
TEST_F(MessagesHeadless, AServerCannotAddAPersonBackThroughAMembersDevice) {
  for (const Device* d : {&a1, &bob, &carol}) d->ok("messages_conversations", {{"vault", vault}});
  auto room = a1.ok("messages_room_create", {{"vault", vault}, {"title", "Plans"}, {"members", {bob_id, carol_id}}});
  const std::string conv = room.value("id", "");
  ASSERT_EQ(conv.size(), 26u) << room;
  post(a1, conv, "before", "c1");
  for (const Device* d : {&bob, &carol}) EXPECT_EQ(readable(page(*d, conv)), (std::vector<std::string>{"before"}));
  auto commits = [&] {
    int n = 0;
    for (const auto& r : fake_control(url, "GET", "/_fake/messaging/" + vault + "/" + conv + "/records"))
      n += r.value("kind", "") == "commit";
    return n;
  };

  EXPECT_EQ(a1.ok("messages_room_remove", {{"vault", vault}, {"conversation", conv}, {"user", carol_id}}),
            nlohmann::json::object());
  post(a1, conv, "carol is out", "c2");
  EXPECT_TRUE(member_notice(page(bob, conv), "removed", carol_id));
  EXPECT_TRUE(member_notice(page(a1, conv), "removed", carol_id));
  const int removed_at = commits();

  fake_control(url, "POST", "/_fake/messaging/" + vault + "/" + conv + "/membership",
               {{"addUsers", {carol_id}}, {"people", {carol_id}}});
  EXPECT_EQ(page(bob, conv)["e2e"], "ready");
  EXPECT_EQ(page(a1, conv)["e2e"], "ready");
  EXPECT_EQ(commits(), removed_at) << "no member's device committed carol back";
  post(a1, conv, "not for carol", "c3");
  auto carol_page = page(carol, conv);
  EXPECT_EQ(carol_page["e2e"], "removed") << carol_page;
  EXPECT_FALSE(holds(texts(carol_page), "not for carol")) << carol_page;
  auto bob_page = page(bob, conv);
  EXPECT_TRUE(holds(readable(bob_page), "not for carol")) << bob_page;
  EXPECT_FALSE(member_notice(bob_page, "added", carol_id));

  ASSERT_EQ(a1.ok("messages_room_add", {{"vault", vault}, {"conversation", conv}, {"users", {carol_id}}}),
            nlohmann::json::object());
  post(a1, conv, "welcome back", "c4");
  for (const Device* d : {&a1, &bob}) EXPECT_TRUE(member_notice(page(*d, conv), "added", carol_id));
  auto back = page(carol, conv);
  EXPECT_EQ(back["e2e"], "ready") << back;
  EXPECT_TRUE(holds(readable(back), "welcome back")) << back;
  EXPECT_FALSE(holds(readable(back), "not for carol")) << back;

  // bob links a tablet; the server lists bob's devices, the one in the group
  // among them. carol's device, a plain member's, brings the tablet in.
  Device tablet{dir.path(), "bob-tablet"};
  auto restored = tablet.ok("identity_restore", {{"phrase", phrases["bob"]}, {"deviceName", "bob-tablet"}, {"server", url}});
  ASSERT_EQ(restored["servers"].size(), 1u) << restored;
  tablet.ok("vaults_list", nlohmann::json::object());
  tablet.ok("messages_conversations", {{"vault", vault}});
  const int linked_at = commits();
  fake_control(url, "POST", "/_fake/messaging/" + vault + "/" + conv + "/membership", {{"addUsers", {bob_id}}});
  EXPECT_EQ(page(carol, conv)["e2e"], "ready");
  EXPECT_EQ(commits(), linked_at + 1);
  post(carol, conv, "hello bob's tablet", "k1");
  auto on_tablet = page(tablet, conv);
  EXPECT_EQ(on_tablet["e2e"], "ready") << on_tablet;
  EXPECT_TRUE(holds(readable(on_tablet), "hello bob's tablet")) << on_tablet;
}

// ann takes carol out of a room with bob, and bob's device is the first to
// carry out the removal. Every device's own notice names bob, whose commit it
// checked; who asked is the server's word, and the server's own notice
// (which a server may word as it likes) says it beside.
TEST_F(MessagesHeadless, ARemovalAnotherMembersDeviceCarriesOutNamesItsCheckedCommitter) {
  for (const Device* d : {&a1, &bob, &carol}) d->ok("messages_conversations", {{"vault", vault}});
  auto room = a1.ok("messages_room_create", {{"vault", vault}, {"title", "Plans"}, {"members", {bob_id, carol_id}}});
  const std::string conv = room.value("id", "");
  ASSERT_EQ(conv.size(), 26u) << room;
  post(a1, conv, "before", "c1");
  for (const Device* d : {&bob, &carol}) EXPECT_EQ(readable(page(*d, conv)), (std::vector<std::string>{"before"}));
  EXPECT_EQ(a1.ok("messages_room_remove", {{"vault", vault}, {"conversation", conv}, {"user", carol_id}}),
            nlohmann::json::object());
  auto removal = [&](const nlohmann::json& p) {
    for (const auto& m : p["messages"]) {
      const auto& n = m.contains("notice") ? m["notice"] : nlohmann::json();
      if (n.is_object() && n.value("source", "") == "commit" && n.value("kind", "") == "removed") return m;
    }
    return nlohmann::json();
  };
  const auto on_bob = removal(page(bob, conv));
  ASSERT_TRUE(on_bob.is_object()) << "bob's device committed the removal";
  post(a1, conv, "carol is out", "c2");
  const auto on_ann = removal(page(a1, conv));
  ASSERT_TRUE(on_ann.is_object());
  for (const auto& m : {on_bob, on_ann}) {
    EXPECT_EQ(m["notice"]["by"], bob_id) << m;
    EXPECT_FALSE(m["notice"].contains("committer")) << m;
    EXPECT_EQ(m["notice"]["users"], nlohmann::json::array({carol_id})) << m;
    EXPECT_EQ(m.value("text", ""), "bob removed carol") << m;
  }
  EXPECT_TRUE(holds(readable(page(bob, conv)), "carol is out"));
  EXPECT_FALSE(holds(texts(page(carol, conv)), "carol is out"));
}

// ann makes a room with bob; before bob's device looks, the server hands it,
// in place of ann's Welcome, the Welcome of a group carol's device made under
// the room's id (bob's key package claimed through ann's session, as a
// hostile server lets it). bob's device does not join: its page says why and
// tells it in the conversation, and it cannot post into carol's group.
TEST_F(MessagesHeadless, AGroupAStrangerFoundedIsNotJoinedAndThePageSaysWhy) {
  for (const Device* d : {&a1, &bob, &carol}) d->ok("messages_conversations", {{"vault", vault}});
  auto room = a1.ok("messages_room_create", {{"vault", vault}, {"title", "Plans"}, {"members", {bob_id}}});
  const std::string conv = room.value("id", "");
  ASSERT_EQ(conv.size(), 26u) << room;
  std::string bob_member;
  with_engine(bob, url, [&](tarnelo::e2e::E2eEngine& e) { bob_member = e.own_member_key(); });
  ASSERT_TRUE(bob_member.starts_with("device:")) << bob_member;
  std::string ghost;
  {
    tarnelo::app::SharedState ann_state;
    tarnelo::app::SharedEngine ann_handle;
    open_engine(a1, url, ann_state, ann_handle);
    ASSERT_FALSE(HasFatalFailure());
    auto through_ann = tarnelo::app::new_mls_server(ann_state, url);
    tarnelo::app::SharedState state;
    tarnelo::app::SharedEngine handle;
    open_engine(carol, url, state, handle);
    ASSERT_FALSE(HasFatalFailure());
    auto hold = tarnelo::app::EngineHold::take(handle);
    ASSERT_TRUE(hold);
    auto& e = hold->engine();
    ASSERT_TRUE(tarnelo::e2e::create_group(e, conv));
    auto kps = through_ann->call("POST", tarnelo::e2e::conversation_base(vault, conv) + "/mls/key-packages",
                                 nlohmann::json{{"members", {bob_member}}});
    ASSERT_TRUE(kps) << kps.error().display();
    ASSERT_EQ((*kps)["keyPackages"].size(), 1u) << *kps;
    auto package = tarnelo::base::base64url_decode((*kps)["keyPackages"][0].value("keyPackage", "")).value();
    auto out = tarnelo::e2e::add_members(e, conv, {package});
    ASSERT_TRUE(out && out->welcome) << (out ? "no welcome" : out.error().display());
    ghost = tarnelo::base::base64url_encode(*out->welcome);
  }
  fake_control(url, "POST", "/_fake/messaging/" + vault + "/" + conv + "/welcome",
               {{"device", bob_member.substr(7)}, {"data", ghost}});
  post(a1, conv, "for bob", "s1");
  for (int run = 0; run < 2; ++run) {
    auto p = page(bob, conv);
    EXPECT_EQ(p["e2e"], "waiting") << p;
    EXPECT_EQ(p["notJoined"], "a stranger was in the group") << p;
    EXPECT_FALSE(p.contains("roster")) << p;
    EXPECT_FALSE(holds(readable(p), "for bob")) << p;
    int refusals = 0;
    for (const auto& m : p["messages"])
      refusals += m.contains("notice") && m["notice"].value("kind", "") == "refused" &&
                  m["notice"].value("reason", "") == "stranger" &&
                  m.value("text", "") == "not joined: a stranger was in the group";
    EXPECT_EQ(refusals, 1) << "told once, run " << run << ": " << p;
  }
  auto refused = bob.refused("messages_post", {{"vault", vault}, {"conversation", conv}, {"text", "for carol?"}, {"clientId", "s2"}});
  EXPECT_EQ(refused["code"], "conflict") << refused;
}

// The server answers ann's new room with carol by naming her room with bob.
// Her device files no request under that id, so when the server then lists
// carol's device to be added there, no device of ann's brings carol in; the
// page's roster is the group as ann's device holds it, ann and bob alone.
TEST_F(MessagesHeadless, ARoomAnswerNamingAConversationTheDeviceIsInBringsNobodyIntoIt) {
  for (const Device* d : {&a1, &bob, &carol}) d->ok("messages_conversations", {{"vault", vault}});
  auto room = a1.ok("messages_room_create", {{"vault", vault}, {"title", "Plans"}, {"members", {bob_id}}});
  const std::string conv = room.value("id", "");
  ASSERT_EQ(conv.size(), 26u) << room;
  post(a1, conv, "before", "c1");
  EXPECT_EQ(readable(page(bob, conv)), std::vector<std::string>{"before"});
  auto commits = [&] {
    int n = 0;
    for (const auto& r : fake_control(url, "GET", "/_fake/messaging/" + vault + "/" + conv + "/records"))
      n += r.value("kind", "") == "commit";
    return n;
  };
  const int at = commits();

  fake_control(url, "POST", "/_fake/faults",
               {{"method", "POST"},
                {"pattern", "/api/v1/vaults/{vault}/messages/rooms"},
                {"action", "answer"},
                {"status", 200},
                {"body", room.dump()}});
  a1.ok("messages_room_create", {{"vault", vault}, {"title", "Other"}, {"members", {carol_id}}});
  fake_control(url, "DELETE", "/_fake/faults");
  fake_control(url, "POST", "/_fake/messaging/" + vault + "/" + conv + "/membership", {{"addUsers", {carol_id}}, {"people", {ann_id, bob_id, carol_id}}});
  auto on_ann = page(a1, conv);
  EXPECT_EQ(on_ann["e2e"], "ready") << on_ann;
  EXPECT_EQ(commits(), at) << "nobody was committed into the room";
  std::set<std::string> roster;
  for (const auto& r : on_ann["roster"]) roster.insert(r.value("user", ""));
  EXPECT_EQ(roster, (std::set<std::string>{ann_id, bob_id})) << on_ann;
  post(a1, conv, "still the two of us", "c2");
  EXPECT_TRUE(holds(readable(page(bob, conv)), "still the two of us"));
}

// ann takes carol out of a room with bob and posts; the server hands bob
// the commit with one bit flipped in the group id it names, or in its epoch
// (so that it names an epoch far ahead). bob's page does not claim to be
// ready: it says the device could not follow, and once ann's device has put
// one of his fresh key packages in place of his stale leaf, he reads on.
TEST_F(MessagesHeadless, ACommitDamagedInItsGroupIdOrEpochLeavesTheDeviceBehindUntilItIsBackIn) {
  for (const Device* d : {&a1, &bob, &carol}) d->ok("messages_conversations", {{"vault", vault}});
  for (const bool in_epoch : {false, true}) {
    SCOPED_TRACE(in_epoch ? "epoch" : "group id");
    auto room = a1.ok("messages_room_create", {{"vault", vault}, {"title", "Plans"}, {"members", {bob_id, carol_id}}});
    const std::string conv = room.value("id", "");
    ASSERT_EQ(conv.size(), 26u) << room;
    post(a1, conv, "before", "b" + conv);
    EXPECT_EQ(readable(page(bob, conv)), std::vector<std::string>{"before"});
    EXPECT_EQ(a1.ok("messages_room_remove", {{"vault", vault}, {"conversation", conv}, {"user", carol_id}}),
              nlohmann::json::object());
    post(a1, conv, "after the damaged commit", "a" + conv);
    const std::string control = "/_fake/messaging/" + vault + "/" + conv;
    auto records = fake_control(url, "GET", control + "/records");
    std::size_t commit = records.size();
    for (std::size_t i = 0; i < records.size(); ++i)
      if (records[i].value("kind", "") == "commit") commit = i;
    ASSERT_LT(commit, records.size()) << records;
    const auto data = tarnelo::base::base64url_decode(records[commit].value("data", "")).value();
    // The framing names the group, then its epoch as eight bytes, high first.
    const auto gid = std::search(data.begin(), data.end(), conv.begin(), conv.end());
    ASSERT_NE(gid, data.end());
    const std::size_t at = std::size_t(gid - data.begin()) + (in_epoch ? conv.size() : 0);
    fake_control(url, "POST", control + "/flip", {{"index", commit}, {"at", at}});

    auto behind = page(bob, conv);
    EXPECT_EQ(behind["e2e"], "waiting") << behind;
    int told = 0;
    for (const auto& m : behind["messages"])
      told += m.contains("notice") && m["notice"].value("kind", "") == "behind";
    EXPECT_EQ(told, 1) << behind;
    EXPECT_TRUE(holds(readable(behind), "before")) << behind;
    EXPECT_FALSE(holds(readable(behind), "after the damaged commit")) << behind;
    auto refused = bob.refused("messages_post", {{"vault", vault}, {"conversation", conv}, {"text", "hello?"}, {"clientId", "q" + conv}});
    EXPECT_EQ(refused["code"], "conflict") << refused;

    EXPECT_EQ(page(a1, conv)["e2e"], "ready");
    post(a1, conv, "welcome back", "w" + conv);
    auto back = page(bob, conv);
    EXPECT_EQ(back["e2e"], "ready") << back;
    EXPECT_TRUE(holds(readable(back), "welcome back")) << back;
    post(bob, conv, "I am back", "r" + conv);
    EXPECT_TRUE(holds(readable(page(a1, conv)), "I am back"));
  }
}

// carol makes a room with ann. When ann then asks for a direct conversation
// with bob, the server answers with carol's room, new to ann's device,
// dressed as a direct conversation with bob. Ann's device goes by the
// conversation list, which shows a room: it files no request there, so when
// the server lists bob to be added to carol's room, no device of ann's
// brings him in.
TEST_F(MessagesHeadless, ADirectAnswerNamingAConversationTheListShowsOtherwiseBringsNobodyIntoIt) {
  for (const Device* d : {&a1, &bob, &carol}) d->ok("messages_conversations", {{"vault", vault}});
  auto room = carol.ok("messages_room_create", {{"vault", vault}, {"title", "Side"}, {"members", {ann_id}}});
  const std::string conv = room.value("id", "");
  ASSERT_EQ(conv.size(), 26u) << room;
  auto commits = [&] {
    int n = 0;
    for (const auto& r : fake_control(url, "GET", "/_fake/messaging/" + vault + "/" + conv + "/records"))
      n += r.value("kind", "") == "commit";
    return n;
  };
  const nlohmann::json dressed{{"id", conv}, {"kind", "direct"}, {"with", bob_id}};
  fake_control(url, "POST", "/_fake/faults",
               {{"method", "POST"},
                {"pattern", "/api/v1/vaults/{vault}/messages/direct"},
                {"action", "answer"},
                {"status", 200},
                {"body", dressed.dump()}});
  EXPECT_EQ(a1.ok("messages_direct", {{"vault", vault}, {"user", bob_id}})["id"], conv);
  fake_control(url, "DELETE", "/_fake/faults");
  const int at = commits();
  fake_control(url, "POST", "/_fake/messaging/" + vault + "/" + conv + "/membership",
               {{"addUsers", {bob_id}}, {"people", {ann_id, bob_id, carol_id}}});
  auto on_ann = page(a1, conv);
  EXPECT_EQ(on_ann["e2e"], "ready") << on_ann;
  EXPECT_EQ(commits(), at) << "nobody was committed into carol's room";
  std::set<std::string> roster;
  for (const auto& r : on_ann["roster"]) roster.insert(r.value("user", ""));
  EXPECT_EQ(roster, (std::set<std::string>{ann_id, carol_id})) << on_ann;
}

// As above, but the server also shows carol's room as the direct
// conversation with bob in the one list read that checks the answer. Ann's
// device files the request, then joins carol's group through her Welcome:
// someone else founded it, so the request is dropped there, and when the
// server lists bob to be added, no device of ann's brings him in.
TEST_F(MessagesHeadless, ADirectAnswerBackedByARewrittenListBringsNobodyIntoAGroupTheDeviceJoins) {
  for (const Device* d : {&a1, &bob, &carol}) d->ok("messages_conversations", {{"vault", vault}});
  auto room = carol.ok("messages_room_create", {{"vault", vault}, {"title", "Side"}, {"members", {ann_id}}});
  const std::string conv = room.value("id", "");
  ASSERT_EQ(conv.size(), 26u) << room;
  auto commits = [&] {
    int n = 0;
    for (const auto& r : fake_control(url, "GET", "/_fake/messaging/" + vault + "/" + conv + "/records"))
      n += r.value("kind", "") == "commit";
    return n;
  };
  auto list = a1.ok("messages_conversations", {{"vault", vault}});
  ASSERT_TRUE(list.is_array()) << list;
  bool dressed_up = false;
  for (auto& entry : list)
    if (entry.value("id", "") == conv) {
      entry["kind"] = "direct";
      entry["with"] = bob_id;
      dressed_up = true;
    }
  ASSERT_TRUE(dressed_up) << list;
  const nlohmann::json dressed{{"id", conv}, {"kind", "direct"}, {"with", bob_id}};
  fake_control(url, "POST", "/_fake/faults",
               {{"method", "POST"},
                {"pattern", "/api/v1/vaults/{vault}/messages/direct"},
                {"action", "answer"},
                {"status", 200},
                {"body", dressed.dump()}});
  auto listed = fake_control(url, "POST", "/_fake/faults",
                             {{"method", "GET"},
                              {"pattern", "/api/v1/vaults/{vault}/messages/conversations"},
                              {"action", "answer"},
                              {"status", 200},
                              {"nth", 1},
                              {"body", list.dump()}});
  const std::size_t log_at = trace_text().size();
  EXPECT_EQ(a1.ok("messages_direct", {{"vault", vault}, {"user", bob_id}})["id"], conv);
  EXPECT_GE(fake_control(url, "GET", "/_fake/faults/" + std::to_string(listed.value("id", 0)))["matched"].get<int>(), 1)
      << "the answer was checked against the rewritten list";
  fake_control(url, "DELETE", "/_fake/faults");
  EXPECT_NE(trace_text().find("member request dropped", log_at), std::string::npos) << "the drop is logged";
  const int at = commits();
  fake_control(url, "POST", "/_fake/messaging/" + vault + "/" + conv + "/membership",
               {{"addUsers", {bob_id}}, {"people", {ann_id, bob_id, carol_id}}});
  for (int run = 0; run < 2; ++run) {
    auto on_ann = page(a1, conv);
    EXPECT_EQ(on_ann["e2e"], "ready") << on_ann;
    EXPECT_EQ(commits(), at) << "nobody was committed into carol's room, run " << run;
    std::set<std::string> roster;
    for (const auto& r : on_ann["roster"]) roster.insert(r.value("user", ""));
    EXPECT_EQ(roster, (std::set<std::string>{ann_id, carol_id})) << on_ann;
  }
  // A direct conversation ann starts with bob herself still brings him in.
  auto direct = a1.ok("messages_direct", {{"vault", vault}, {"user", bob_id}});
  const std::string with_bob = direct.value("id", "");
  ASSERT_EQ(with_bob.size(), 26u) << direct;
  ASSERT_NE(with_bob, conv);
  post(a1, with_bob, "hello bob", "d1");
  EXPECT_TRUE(holds(readable(page(bob, with_bob)), "hello bob"));
}

// Only the device whose user asked brings a person in, and it does so as it
// asks: what ann's tablet posts next reaches carol, whom ann added from her
// laptop.
TEST_F(MessagesHeadless, APersonAddedOnOneDeviceReadsWhatTheUsersOtherDevicePostsNext) {
  for (const Device* d : all()) d->ok("messages_conversations", {{"vault", vault}});
  auto room = a1.ok("messages_room_create", {{"vault", vault}, {"title", "Plans"}, {"members", {bob_id}}});
  const std::string conv = room.value("id", "");
  ASSERT_EQ(conv.size(), 26u) << room;
  EXPECT_EQ(page(a2, conv)["e2e"], "ready");
  ASSERT_EQ(a1.ok("messages_room_add", {{"vault", vault}, {"conversation", conv}, {"users", {carol_id}}}),
            nlohmann::json::object());
  post(a2, conv, "hello carol", "t1");
  auto seen = page(carol, conv);
  EXPECT_EQ(seen["e2e"], "ready") << seen;
  EXPECT_EQ(readable(seen), (std::vector<std::string>{"hello carol"})) << seen;
}

// Bob and carol enrolled but never opened Messages, so no device of theirs
// has key packages: a first post to them would reach no one who can read
// it. It is refused in words and nothing leaves; once their devices publish
// keys, the same draft goes out and reads on their side.
TEST_F(MessagesHeadless, AFirstPostToPeopleWithoutKeysIsRefusedAndGoesOutOnceTheyHaveKeys) {
  a1.ok("messages_conversations", {{"vault", vault}});
  a2.ok("messages_conversations", {{"vault", vault}});
  const std::string direct = a1.ok("messages_direct", {{"vault", vault}, {"user", bob_id}}).value("id", "");
  ASSERT_EQ(direct.size(), 26u);
  auto room = a1.ok("messages_room_create", {{"vault", vault}, {"title", "Plans"}, {"members", {bob_id, carol_id}}});
  const std::string plans = room.value("id", "");
  ASSERT_EQ(plans.size(), 26u) << room;
  auto messages_in = [&](const std::string& conv) {
    int n = 0;
    for (const auto& r : fake_control(url, "GET", "/_fake/messaging/" + vault + "/" + conv + "/records"))
      n += r.value("kind", "") == "message";
    return n;
  };
  struct Case {
    std::string conv;
    std::vector<std::string> unreadable_for;
    std::string named;
  };
  const std::vector<Case> cases{{direct, {bob_id}, bob_id + " has not opened Messages"},
                                {plans, {bob_id, carol_id}, bob_id + " and " + carol_id + " have not opened Messages"}};
  for (const auto& c : cases) {
    for (int again = 0; again < 2; ++again) {
      auto refused = a1.refused("messages_post", {{"vault", vault}, {"conversation", c.conv}, {"text", "hello"}, {"clientId", "k-" + c.conv}});
      EXPECT_EQ(refused.value("code", ""), "conflict") << refused;
      EXPECT_NE(refused.value("message", "").find(c.named), std::string::npos) << refused;
      EXPECT_NE(refused.value("message", "").find("was not sent"), std::string::npos) << refused;
      EXPECT_EQ(refused["details"]["unreadableFor"], nlohmann::json(c.unreadable_for)) << refused;
      EXPECT_EQ(messages_in(c.conv), 0) << "nothing went out";
    }
    // Nothing of it is kept as sent on the sender's devices either.
    for (const Device* d : {&a1, &a2}) EXPECT_TRUE(readable(page(*d, c.conv)).empty()) << d->data;
  }

  // Bob opens Messages: the direct post goes out; the room's too, as bob
  // can read it there (carol still cannot, and is added once she can).
  bob.ok("messages_conversations", {{"vault", vault}});
  for (const auto& c : cases) {
    auto sent = post(a1, c.conv, "hello", "k-" + c.conv);
    EXPECT_EQ(sent.value("text", ""), "hello") << sent;
    EXPECT_EQ(messages_in(c.conv), 1);
    auto seen = page(bob, c.conv);
    EXPECT_EQ(seen["e2e"], "ready") << seen;
    EXPECT_EQ(readable(seen), std::vector<std::string>{"hello"}) << seen;
    for (const auto& m : seen["messages"]) EXPECT_FALSE(m.contains("unreadable")) << seen;
  }
  // A reply from bob in the direct conversation reads on both of ann's devices.
  post(bob, direct, "hi ann", "b1");
  for (const Device* d : {&a1, &a2}) EXPECT_TRUE(holds(readable(page(*d, direct)), "hi ann")) << d->data;
}

// The names in a refused first post are the server's words: a server whose
// people list names someone 100 KB long, full of terminal escapes and broken
// UTF-8, gets them into the error bounded and without controls.
TEST_F(MessagesHeadless, ARefusedPostNamesThePeopleInWordsBoundedAndWithoutControls) {
  a1.ok("messages_conversations", {{"vault", vault}});
  const std::string direct = a1.ok("messages_direct", {{"vault", vault}, {"user", bob_id}}).value("id", "");
  ASSERT_EQ(direct.size(), 26u);
  const nlohmann::json args{{"vault", vault}, {"conversation", direct}, {"text", "hello"}, {"clientId", "h1"}};
  const std::string pattern = "/api/v1/vaults/{vault}/messages/conversations/{conv}/mls";
  // How many times a refused post reads the group's answer: its last read
  // is the one the refusal looks at.
  auto counter = fake_control(url, "POST", "/_fake/faults", {{"method", "GET"}, {"pattern", pattern}, {"action", "delay"}});
  ASSERT_TRUE(counter.contains("id")) << counter;
  EXPECT_EQ(a1.refused("messages_post", args).value("code", ""), "conflict");
  const auto reads = fake_control(url, "GET", "/_fake/faults/" + std::to_string(counter["id"].get<int>()))["matched"];
  tarnelo::testing::set_fake_fault(url, nullptr);
  ASSERT_TRUE(reads.is_number_unsigned() && reads.get<int>() >= 1) << reads;

  std::string hostile = "mallory";
  while (hostile.size() < 100'000) hostile += "\x1b[2J\x1b]0;owned\x07\r\n\xC2\x9B" "31m\xff\xfe";
  const nlohmann::json people{{"people",
                               {{{"user", hostile}, {"identityPub", "not-in-the-group"}},
                                {{"user", std::string("eve\x1b[31m\n")}, {"identityPub", "also-not"}}}}};
  ASSERT_EQ(tarnelo::testing::set_fake_fault(url, {{"method", "GET"},
                                                   {"pattern", pattern},
                                                   {"action", "answer"},
                                                   {"status", 200},
                                                   {"nth", reads.get<int>()},
                                                   {"body", people.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}}),
            "");
  auto run = a1.run("messages_post", args);
  tarnelo::testing::set_fake_fault(url, nullptr);
  EXPECT_EQ(run.exit_code, 1) << run.out.substr(0, 2000);
  const std::string line = HeadlessDevice::last_line(run.err);
  EXPECT_LT(line.size(), 4096u) << "the server's names were repeated whole";
  auto error = nlohmann::json::parse(line, nullptr, false);
  ASSERT_TRUE(error.is_object() && error.contains("error")) << line.substr(0, 2000);
  const auto& e = error["error"];
  EXPECT_EQ(e.value("code", ""), "conflict") << e;
  const std::string message = e.value("message", "");
  EXPECT_TRUE(message.starts_with("mallory [2J ]0;owned   ")) << message.substr(0, 400);
  EXPECT_NE(message.find(" and eve [31m have not opened Messages"), std::string::npos) << message.substr(0, 400);
  ASSERT_TRUE(e["details"]["unreadableFor"].is_array()) << e;
  std::vector<std::string> texts{message};
  for (const auto& u : e["details"]["unreadableFor"]) texts.push_back(u.get<std::string>());
  EXPECT_EQ(texts.size(), 3u);
  for (const auto& t : texts) {
    EXPECT_TRUE(std::none_of(t.begin(), t.end(), [](unsigned char ch) { return ch < 0x20; }))
        << "a control character survived: " << t.substr(0, 400);
    EXPECT_EQ(t.find("\xC2\x9B"), std::string::npos);
    EXPECT_LE(t.size(), 1000u);
  }
  int sent = 0;
  for (const auto& r : fake_control(url, "GET", "/_fake/messaging/" + vault + "/" + direct + "/records"))
    sent += r.value("kind", "") == "message";
  EXPECT_EQ(sent, 0) << "nothing went out";
}

}  // namespace
