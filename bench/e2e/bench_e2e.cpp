// Records sync speed: 1,000 message records applied by the records sync in a
// 1,000-member conversation, each followed by the snapshot save (the message
// row, the snapshot and the cursor are one commit), against a floor measured
// in the same run:
//
//   per record = the MLS decrypt floor of the message (AES-128-GCM and SHA-512
//                of its bytes, one Ed25519 verify, at openssl's speed)
//              + ChaCha20-Poly1305 of the snapshot bytes (openssl speed)
//              + one fsync'd write of the snapshot's size (timed here, in the
//                same directory as local.db, right before and right after
//                the sync)
//
// Target ≤ 3×. Also reported: records/s and the snapshot's size.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "../common/bench_common.hpp"
#include "../common/openssl_speed.hpp"
#include "base/codec.hpp"
#include "e2e/records.hpp"
#include "mls/crypto.hpp"

using namespace tarnelo::e2e;
namespace mls = tarnelo::platform::mls;
namespace fs = std::filesystem;
using tarnelo::bench::Clock;
using tarnelo::bench::since;

namespace {

constexpr int kMembers = 1000;
constexpr int kRecords = 1000;
constexpr std::size_t kTextBytes = 200;  // a chat line

std::string b64(ByteView b) { return tarnelo::base::base64url_encode(b); }

template <class T>
T must(E2eResult<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().display());
  return std::move(*r);
}
void must(E2eResult<void> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().display());
}

struct Rates {
  double aes_gcm_bytes = 0, sha512_bytes = 0, chacha_bytes = 0;  // bytes per second
  double ed25519_verify = 0;                                      // per second
};

Rates measure_openssl() {
  using tarnelo::bench::openssl_speed;
  Rates r;
  r.aes_gcm_bytes = std::stod(openssl_speed({"-evp", "aes-128-gcm", "-bytes", "16384"}).back().back());
  r.sha512_bytes = std::stod(openssl_speed({"-evp", "sha512", "-bytes", "16384"}).back().back());
  r.chacha_bytes = std::stod(openssl_speed({"-evp", "chacha20-poly1305", "-bytes", "16384"}).back().back());
  r.ed25519_verify = std::stod(openssl_speed({"ed25519"}).back()[5]);  // +F6:i:bits:Ed25519:sign/s:verify/s
  return r;
}

// One write of n bytes to a new file, fsync'd, timed a few times (added to
// `runs`); the median of all runs so far.
double fsynced_write_seconds(const fs::path& dir, std::size_t n, std::vector<double>& runs) {
  const std::vector<char> data(n, 'x');
  for (int i = 0; i < 15; ++i) {
    const fs::path p = dir / ("fsync-" + std::to_string(i));
    auto t0 = Clock::now();
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + p.string());
    std::size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(fd, data.data() + done, n - done);
      if (w <= 0) throw std::runtime_error("write failed");
      done += std::size_t(w);
    }
    if (::fsync(fd) != 0) throw std::runtime_error("fsync failed");
    ::close(fd);
    runs.push_back(since(t0));
    fs::remove(p);
  }
  std::vector<double> sorted = runs;
  std::sort(sorted.begin(), sorted.end());
  return sorted[sorted.size() / 2];
}

struct Identity {
  mls::Signer identity = mls::Signer::generate();
  mls::Signer device = mls::Signer::generate();
  DeviceCert cert;
  explicit Identity(const std::string& name) {
    cert = {b64(device.pub), b64(identity.pub), name, "2025-03-01T09:15:30Z", ""};
    const std::string text = cert_text(cert, cert.issued);
    cert.sig = b64(mls::crypto::ed25519_sign(identity.priv, Bytes(text.begin(), text.end())));
  }
  std::string user() const { return cert.name + "@bench"; }
};

// The server as the records sync sees it: one conversation whose group
// exists, and its stream served from memory in pages of 50.
class MemoryServer final : public MlsServer {
 public:
  nlohmann::json group_state;
  std::vector<nlohmann::json> records;
  E2eResult<nlohmann::json> call(std::string_view method, const std::string& path,
                                 const std::optional<nlohmann::json>&) override {
    if (method == "GET" && path.ends_with("/mls")) return group_state;
    const auto at = path.find("/stream");
    if (method != "GET" || at == std::string::npos) return fail(E2eError::transport("not served: " + path));
    std::string after;
    if (auto q = path.find("?after=", at); q != std::string::npos) after = path.substr(q + 7);
    nlohmann::json items = nlohmann::json::array();
    bool more = false;
    for (const auto& r : records) {
      if (!after.empty() && r["seq"].get<std::string>() <= after) continue;
      if (items.size() == 50) {
        more = true;
        break;
      }
      items.push_back(r);
    }
    return nlohmann::json{{"items", items}, {"more", more}};
  }
};

std::string seq_text(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%012d", n);
  return buf;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("bench-e2e-" + std::to_string(::getpid()));
  try {
    fs::create_directories(dir);
    const Rates rates = measure_openssl();
    std::printf("openssl speed: AES-128-GCM %.1f MB/s, SHA-512 %.1f MB/s, ChaCha20-Poly1305 %.1f MB/s, Ed25519 %.0f "
                "verify/s\n",
                rates.aes_gcm_bytes / 1e6, rates.sha512_bytes / 1e6, rates.chacha_bytes / 1e6, rates.ed25519_verify);

    // ann's device makes the group and adds 999 members; bob's device is one of them.
    StateKey key{};
    key.fill(7);
    Identity ann("ann"), bob("bob");
    auto a = must(open_e2e_engine(dir / "ann.db", key, "acct", ann.device.priv, DeviceMember{ann.cert}), "open ann");
    auto b = must(open_e2e_engine(dir / "bob.db", key, "acct", bob.device.priv, DeviceMember{bob.cert}), "open bob");
    const std::string conv = "01JBENCH0000000000000000000";
    std::vector<Bytes> kps{must(new_key_packages(*b), "bob's key packages").front()};
    must(save_e2e_snapshot(*b), "save bob");
    for (int i = 2; i < kMembers; ++i) {
      Identity other("member" + std::to_string(i));
      mls::MemoryStorage scratch;
      const std::string id = member_json(DeviceMember{other.cert});
      auto kp = mls::make_key_package(scratch, mls::basic_credential(Bytes(id.begin(), id.end())), other.device,
                                      std::uint64_t(std::time(nullptr)));
      if (!kp) throw std::runtime_error("key package: " + kp.error().message);
      kps.push_back(std::move(*kp));
    }
    must(create_group(*a, conv), "create");
    auto added = must(add_members(*a, conv, kps), "add 999");
    must(merge_pending_commit(*a, conv), "merge");
    must(join_group(*b, conv, *added.welcome), "join");
    must(save_e2e_snapshot(*b), "save bob");

    MemoryServer server;
    server.group_state = {{"group", true},
                          {"welcome", nullptr},
                          {"people", {{{"user", ann.user()}, {"identityPub", ann.cert.identityPub}}}}};
    const std::string text(kTextBytes, 'm');
    std::size_t message_bytes = 0;
    for (int i = 1; i <= kRecords; ++i) {
      const Bytes data = must(encrypt_app_message(*a, conv, body_json(Body{text, {}, std::nullopt})), "encrypt");
      message_bytes = data.size();
      server.records.push_back({{"seq", seq_text(i)},
                                {"kind", "message"},
                                {"id", seq_text(i)},
                                {"sender", ann.user()},
                                {"at", "2025-03-01T09:15:30.000Z"},
                                {"senderDeviceKey", ann.cert.devicePub},
                                {"senderKey", ann.cert.identityPub},
                                {"mentions", nlohmann::json::array()},
                                {"data", b64(data)}});
    }
    std::printf("1,000-member conversation built; %d records of %zu bytes\n", kRecords, message_bytes);

    // The disk is shared: the floor's write (of the snapshot's size as the
    // sync starts) is timed right before and right after the sync, so both
    // see the same load.
    const std::size_t state_bytes =
        std::size_t(b->db().query_int("SELECT length(data) FROM e2e_state").value().value_or(0)) - kSealOverhead;
    std::vector<double> write_runs;
    (void)fsynced_write_seconds(dir, state_bytes, write_runs);
    auto t0 = Clock::now();
    auto outcome = must(sync_conversation_records(*b, server, "vault", conv, false), "sync");
    const double sync_s = since(t0);
    const double write_s = fsynced_write_seconds(dir, state_bytes, write_runs);
    if (outcome != SyncOutcome::Ready) throw std::runtime_error("sync did not end ready");
    const auto readable =
        b->db().query_int("SELECT COUNT(*) FROM e2e_messages WHERE unreadable = 0").value().value_or(0);
    if (readable != kRecords) throw std::runtime_error("only " + std::to_string(readable) + " records readable");
    const auto sealed = std::size_t(b->db().query_int("SELECT length(data) FROM e2e_state").value().value_or(0));
    const std::size_t snapshot = sealed - kSealOverhead;

    // Where a record's time goes: the engine's decrypt alone, and the save alone.
    std::vector<Bytes> extra;
    for (int i = 0; i < 50; ++i)
      extra.push_back(must(encrypt_app_message(*a, conv, body_json(Body{text, {}, std::nullopt})), "encrypt"));
    t0 = Clock::now();
    for (const auto& m : extra) must(process_group_message(*b, conv, m), "decrypt");
    const double engine_decrypt_s = since(t0) / double(extra.size());
    t0 = Clock::now();
    for (int i = 0; i < 20; ++i) must(save_e2e_snapshot(*b), "save");
    const double save_s = since(t0) / 20;

    std::vector<double> small_runs;
    const double small_write_s = fsynced_write_seconds(dir, 4096, small_runs);
    const double decrypt_floor = double(message_bytes) / rates.aes_gcm_bytes +
                                 double(message_bytes) / rates.sha512_bytes + 1 / rates.ed25519_verify;
    const double seal_floor = double(snapshot) / rates.chacha_bytes;
    const double floor = decrypt_floor + seal_floor + write_s;
    const double per_record = sync_s / kRecords;
    const double ratio = per_record / floor;
    std::printf("snapshot: %zu bytes (%zu sealed); local.db pages of %lld bytes\n", snapshot, sealed,
                static_cast<long long>(b->db().query_int("PRAGMA page_size").value().value_or(0)));
    std::printf("records sync: %.0f records/s, %.3f ms per record\n", kRecords / sync_s, per_record * 1e3);
    std::printf("floor per record %.3f ms = decrypt %.3f + ChaCha20-Poly1305 %.3f + fsync'd write %.3f\n", floor * 1e3,
                decrypt_floor * 1e3, seal_floor * 1e3, write_s * 1e3);
    std::printf("apart: engine decrypt %.3f ms, snapshot save as a commit of its own %.3f ms\n",
                engine_decrypt_s * 1e3, save_s * 1e3);
    std::printf("(one fsync'd write of 4 KiB here: %.3f ms; in the sync a record's rows, snapshot and cursor are one "
                "commit)\n",
                small_write_s * 1e3);
    std::printf("ratio %.2f×  (target ≤ 3.0×: %s)\n", ratio, ratio <= 3.0 ? "met" : "MISSED");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_e2e: %s\n", e.what());
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
