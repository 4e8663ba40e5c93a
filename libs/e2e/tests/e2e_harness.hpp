// Devices for the engine tests: each has its own data directory, local.db,
// state key and a certificate signed by its person's identity key, and talks
// to the fake server through the HTTP client.
#pragma once

#include "e2e/history.hpp"
#include "e2e/records.hpp"

#include "support/fake_messaging.hpp"

#include "base/codec.hpp"
#include <http/http.hpp>

#include <sodium.h>

#include <cstring>
#include <functional>
#include <filesystem>

namespace tarnelo::e2e::testing {

namespace fs = std::filesystem;
using tarnelo::testing::FakeApi;
using tarnelo::testing::FakeMessaging;
using tarnelo::testing::FakeServer;

// An Ed25519 key pair kept as public key and 32-byte seed. The 64-byte secret key that libsodium
// signs with is derived from the seed again whenever it is needed.
struct KeyPair {
  Bytes pub = Bytes(32), seed = Bytes(32);
  static KeyPair make() {
    KeyPair k;
    Bytes sk(64);
    randombytes_buf(k.seed.data(), 32);
    crypto_sign_seed_keypair(k.pub.data(), sk.data(), k.seed.data());
    return k;
  }
  Bytes sign(std::string_view text) const {
    Bytes pk(32), sk(64), sig(64);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk.data());
    return sig;
  }
};

inline std::string b64(ByteView b) { return base::base64url_encode(b); }

// With signed_issued set, the signature covers that date while the certificate carries issued,
// which gives a certificate whose signature does not match its contents. Left empty, both dates
// are the same and the signature fits.
inline DeviceCert make_cert(const KeyPair& identity, const KeyPair& device, std::string name,
                            std::string issued = "2025-03-01T09:15:30Z", std::string signed_issued = "") {
  DeviceCert c{b64(device.pub), b64(identity.pub), std::move(name), issued, ""};
  // The text is built while sig is still empty, since the signature cannot cover itself.
  c.sig = b64(identity.sign(cert_text(c, signed_issued.empty() ? issued : signed_issued)));
  return c;
}

class HttpServer final : public MlsServer {
 public:
  HttpServer(std::string base, std::string token) : base_(std::move(base)), token_(std::move(token)) {
    client_ = *platform::http::Client::create(platform::http::Settings{});
  }
  E2eResult<nlohmann::json> call(std::string_view method, const std::string& path,
                                 const std::optional<nlohmann::json>& body) override {
    platform::http::Request req;
    req.method = std::string(method);
    req.url = base_ + "/api/v1" + path;
    req.headers.push_back({"Authorization", "Bearer " + token_, true});
    if (body) {
      req.headers.push_back({"Content-Type", "application/json"});
      // A body that cannot start over: libcurl then never resends a POST
      // on its own, so a dropped answer reaches the engine as it happened.
      auto text = std::make_shared<std::string>(body->dump());
      // The text and the read position are shared with the callback, which keeps them alive after
      // this block ends.
      auto at = std::make_shared<std::size_t>(0);
      req.body = platform::http::StreamBody{
          [text, at](std::span<std::uint8_t> out) -> tl::expected<std::size_t, std::string> {
            // Once the whole text has been handed out this is 0, which marks the end of the body.
            const std::size_t n = std::min(out.size(), text->size() - *at);
            std::memcpy(out.data(), text->data() + *at, n);
            *at += n;
            return n;
          },
          text->size(), {}};
    }
    auto res = client_->send(req);
    if (!res) return fail(E2eError::transport("the server cannot be reached: " + res.error().message));
    // Parsing does not throw here. A body that is not JSON gives a discarded value, which is
    // looked at after the status, so an error page in another format is still reported by its
    // status.
    auto j = nlohmann::json::parse(res->body, nullptr, false);
    if (!res->success()) {
      // A conflict keeps its own error kind, so the engine can tell it from a failed transport;
      // other refusals become transport errors.
      if (j.is_object() && j.contains("error") && j["error"].value("code", "") == "conflict")
        return fail(E2eError::conflict(j["error"].value("message", "")));
      return fail(E2eError::transport("the server answered " + std::to_string(res->status)));
    }
    // An empty answer to a successful call counts as an empty object. It has to be caught before
    // the next check, because empty text does not parse.
    if (res->body.empty()) return nlohmann::json::object();
    if (j.is_discarded()) return fail(E2eError::transport("not JSON"));
    return j;
  }

 private:
  std::string base_, token_;
  std::shared_ptr<platform::http::Client> client_;
};

// The server's answers to one device, rewritten before the device reads
// them: a hostile server in front of that device alone.
class RewritingServer final : public MlsServer {
 public:
  using Rewrite = std::function<void(std::string_view method, const std::string& path, nlohmann::json& answer)>;
  // The inner server is held by reference and must outlive this object.
  RewritingServer(MlsServer& inner, Rewrite rewrite) : inner_(inner), rewrite_(std::move(rewrite)) {}
  E2eResult<nlohmann::json> call(std::string_view method, const std::string& path,
                                 const std::optional<nlohmann::json>& body) override {
    auto out = inner_.call(method, path, body);
    // Errors pass through unchanged; the rewrite sees successful answers, after the real server
    // has already acted on the request.
    if (out) rewrite_(method, path, *out);
    return out;
  }

 private:
  MlsServer& inner_;
  Rewrite rewrite_;
};

// A device is ready once its directory, keys, certificate and server are filled in and open has
// run, as Harness::device does. The methods below use engine and server without checking them.
struct Device {
  std::string name;
  fs::path dir;
  StateKey key{};
  KeyPair device;
  DeviceCert cert;
  std::string user;
  std::string token;
  std::unique_ptr<HttpServer> server;
  std::unique_ptr<E2eEngine> engine;

  std::string member() const { return "device:" + cert.devicePub; }
  fs::path db() const { return dir / "local.db"; }
  E2eEngine& open() {
    // The old engine is destroyed before the same local.db is opened again, so two engines never
    // hold it at once. References returned by an earlier open end here.
    engine.reset();
    auto e = open_e2e_engine(db(), key, "acct", device.seed, DeviceMember{cert});
    if (!e) throw std::runtime_error("open: " + e.error().display());
    engine = std::move(*e);
    return *engine;
  }
  // Dropped and opened again from local.db, as after a restart.
  E2eEngine& reopen() { return open(); }
  void upload_key_packages() {
    auto kps = new_key_packages(*engine);
    // The state is saved before the upload. Otherwise a restart could leave the server handing out
    // key packages whose private keys this device has lost.
    if (!kps || !save_e2e_snapshot(*engine)) throw std::runtime_error("key packages");
    nlohmann::json list = nlohmann::json::array();
    for (const auto& k : *kps) list.push_back(b64(k));
    if (!server->call("POST", "/devices/me/key-packages", nlohmann::json{{"keyPackages", list}}))
      throw std::runtime_error("upload");
  }
  E2eResult<SyncOutcome> sync(const std::string& vault, const std::string& conv, bool membership = true) {
    return sync_conversation_records(*engine, *server, vault, conv, membership);
  }
  // Posts as the messages command does: encrypt, save, post, store.
  std::string post(const std::string& vault, const std::string& conv, const std::string& text) {
    Body body{text, {}, std::nullopt};
    auto ct = encrypt_app_message(*engine, conv, body_json(body));
    // Encrypting moves the sending ratchet forward, so the new state is saved before the
    // ciphertext leaves the device; a restart from the older state would use the same keys again.
    if (!ct || !save_e2e_snapshot(*engine)) throw std::runtime_error("encrypt");
    auto a = server->call("POST", conversation_base(vault, conv),
                          nlohmann::json{{"ciphertext", b64(*ct)}, {"clientId", contracts::Ulid::generate().str()}, {"mentions", nlohmann::json::array()}});
    if (!a) throw std::runtime_error("post: " + a.error().display());
    const std::string id = (*a)["id"];
    // Id, sender and time come from the server's answer. The body is stored directly, without a
    // row in the outbox.
    if (!store_message(*engine, conv, id, (*a)["sender"].get<std::string>(), (*a)["at"].get<std::string>(), body, {}, false))
      throw std::runtime_error("store");
    return id;
  }
  // Encrypts and saves without sending, so a test can decide what happens to the ciphertext.
  Bytes encrypt(const std::string& conv, const Body& body) {
    auto ct = encrypt_app_message(*engine, conv, body_json(body));
    if (!ct || !save_e2e_snapshot(*engine)) throw std::runtime_error("encrypt");
    return *ct;
  }
  void edit(const std::string& vault, const std::string& conv, const std::string& id, const std::string& text) {
    // The id of the edited message travels inside the encrypted body, not just in the path of the
    // request.
    Body body{text, {}, id};
    auto ct = encrypt(conv, body);
    auto a = server->call("PATCH", conversation_base(vault, conv) + "/" + id,
                          nlohmann::json{{"ciphertext", b64(ct)}, {"mentions", nlohmann::json::array()}});
    if (!a) throw std::runtime_error("edit: " + a.error().display());
    const std::string at = (*a)["editedAt"];
    // The version key is the edit time with a suffix, for example 2025-03-01T09:20:00Z-local.
    if (!save_edit_version(*engine, conv, id, at + "-local", at, body)) throw std::runtime_error("edit store");
  }
  // None means that there is no such row; a database error throws.
  std::optional<LocalMessage> message(const std::string& conv, const std::string& id) {
    auto m = load_message_row(*engine, conv, id);
    if (!m) throw std::runtime_error(m.error().display());
    return *m;
  }
};

// One identity key signs the certificates of all the devices made for this person.
struct TestPerson {
  std::string username;
  KeyPair identity = KeyPair::make();
};

// The members are built in the order declared, and the later ones take the earlier by reference,
// so server stays first. Devices should be gone before the harness is: their databases lie under
// root and their clients talk to this server.
class Harness {
 public:
  FakeServer server;
  FakeApi api{server};
  FakeMessaging msg{server, api};
  fs::path root;
  std::string vault = contracts::Ulid::generate().str();

  Harness() {
    root = fs::temp_directory_path() / ("e2e-" + contracts::Ulid::generate().str());
    fs::create_directories(root);
  }
  ~Harness() {
    // With an error code a failed removal is ignored; the other overload could throw from the
    // destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The steps build on each other: the certificate needs the device key, the session needs the
  // certificate's public key, the client needs the token, and open comes last because it reads the
  // directory, keys and certificate. The name is also the directory, so two devices of one harness
  // need different names.
  std::unique_ptr<Device> device(TestPerson& p, const std::string& name) {
    auto d = std::make_unique<Device>();
    d->name = name;
    d->dir = root / name;
    fs::create_directories(d->dir);
    randombytes_buf(d->key.data(), d->key.size());
    d->device = KeyPair::make();
    d->cert = make_cert(p.identity, d->device, name);
    d->token = api.mint_device_session(p.username, b64(p.identity.pub), d->cert.devicePub, name);
    d->user = api.session(d->token)->user_id;
    d->server = std::make_unique<HttpServer>(server.base_url(), d->token);
    d->open();
    return d;
  }
};

}  // namespace tarnelo::e2e::testing
