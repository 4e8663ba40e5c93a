// MLS layer speed against floors taken from `openssl speed -seconds 3` in the
// same run:
//   - a Remove commit with its path in a 1,000-member group, made at one
//     member and processed at another: floor = the X25519 and Ed25519
//     operations it does, at openssl's cost each (target ≤ 3×);
//   - 1 KiB and 16 KiB application messages, encrypted and decrypted:
//     floor = AES-128-GCM of the bytes + one Ed25519 sign or verify of a
//     short message (openssl speed's) + the SHA-512 passes over the bytes
//     that the signature adds for a long one: two for a sign (RFC 8032
//     hashes the message for the nonce and again for the challenge, and
//     the second needs the first's result), one for a verify (target ≤ 1.5×).
// Also reported: adding one member to the large group, its stored state size,
// and message throughput against plain AES-128-GCM. Our figures are this
// thread's CPU time (the clock's beside them), as `openssl speed` takes its
// own: a loaded machine then moves both alike; messages are the best of five
// rounds of 500.
//
//   bench_mls [--busy N]
//
// With --busy N the messages and their floors are measured a second time
// while N other processes keep a core each busy.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <map>
#include <sstream>
#include <string>

#include "../common/bench_common.hpp"
#include "../common/openssl_speed.hpp"
#include "mls/crypto.hpp"
#include "mls/group.hpp"
#include "support/process.hpp"

using namespace tarnelo::platform::mls;
using crypto::op_counts;
using crypto::OpCounts;
using tarnelo::bench::Clock;
using tarnelo::bench::openssl_speed;
using tarnelo::bench::since;

namespace {

struct OpensslRates {
  double aes_gcm_bytes = 0;  // bytes per second at 16 KiB
  double sha512_bytes = 0;
  double ed25519_sign = 0;  // operations per second
  double ed25519_verify = 0;
  double x25519 = 0;
};

OpensslRates measure_openssl() {
  OpensslRates r;
  r.aes_gcm_bytes = std::stod(openssl_speed({"-evp", "aes-128-gcm", "-bytes", "16384"}).back().back());
  r.sha512_bytes = std::stod(openssl_speed({"-evp", "sha512", "-bytes", "16384"}).back().back());
  auto ed = openssl_speed({"ed25519"}).back();  // +F6:i:bits:Ed25519:sign/s:verify/s
  r.ed25519_sign = std::stod(ed[4]);
  r.ed25519_verify = std::stod(ed[5]);
  auto x = openssl_speed({"ecdhx25519"}).back();  // +F5:i:bits:op/s:s/op
  r.x25519 = std::stod(x[3]);
  return r;
}

std::uint64_t now() { return std::uint64_t(std::time(nullptr)); }

struct Member {
  Signer signer = Signer::generate();
  MemoryStorage storage;
};

OpCounts diff(const OpCounts& a, const OpCounts& b) {
  return {b.x25519 - a.x25519, b.ed25519_sign - a.ed25519_sign, b.ed25519_verify - a.ed25519_verify};
}

double floor_seconds(const OpCounts& c, const OpensslRates& r) {
  return double(c.x25519) / r.x25519 + double(c.ed25519_sign) / r.ed25519_sign +
         double(c.ed25519_verify) / r.ed25519_verify;
}

// CPU time of this thread (user + system), in seconds. `openssl speed`
// divides by its CPU user time, not the clock's, so its floors hold on a
// loaded machine; ours are taken the same way, or the time this thread waits
// for a core would count as ours alone.
double thread_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Timed {
  double cpu = 0, wall = 0;
};

template <class F>
Timed timed(F&& f) {
  const double c0 = thread_cpu();
  const auto t0 = Clock::now();
  f();
  return {thread_cpu() - c0, since(t0)};
}

void report(const char* what, Timed t, double floor, double target) {
  const double ratio = t.cpu / floor;
  std::printf("%-44s %9.3f ms CPU (%9.3f ms wall)  floor %9.3f ms  ratio %5.2f×  (target ≤ %.1f×: %s)\n", what,
              t.cpu * 1e3, t.wall * 1e3, floor * 1e3, ratio, target, ratio <= target ? "met" : "MISSED");
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message);
  return std::move(*r);
}
void must(Result<void> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message);
}

void bench_large_group(const OpensslRates& rates) {
  const Bytes id = to_bytes("bench-group");
  Member a, b;
  must(Group::create(a.storage, id, basic_credential(to_bytes("member 0")), a.signer, now()), "create");
  std::vector<Bytes> kps;
  kps.push_back(must(make_key_package(b.storage, basic_credential(to_bytes("member 1")), b.signer, now()), "kp"));
  for (int i = 2; i < 1000; ++i) {
    Member other;
    kps.push_back(
        must(make_key_package(other.storage, basic_credential(to_bytes("member " + std::to_string(i))), other.signer, now()),
             "kp"));
  }
  auto ga = must(Group::load(a.storage, id), "load");
  auto add = must(ga.commit_add(kps, a.signer, now()), "add 999");
  must(ga.merge_pending(), "merge");
  auto gb = must(Group::join(b.storage, *add.welcome), "join");
  // Straight after one big Add, the parents off A's path are blank, so the
  // next path is encrypted to nearly every leaf: the costliest shape.
  std::printf("1,000-member group built (epoch %llu)\n", (unsigned long long)ga.epoch());

  // Remove commit with its path, made at A.
  auto c0 = op_counts();
  std::optional<CommitOutput> remove;
  const Timed make_s = timed([&] { remove = must(ga.commit_remove({999}, a.signer), "remove"); });
  auto made_ops = diff(c0, op_counts());
  must(ga.merge_pending(), "merge remove");

  // … and processed at B.
  c0 = op_counts();
  const Timed process_s = timed([&] {
    auto staged = must(gb.process(remove->commit, {}, now()), "process remove");
    must(gb.merge_staged(std::get<StagedCommit>(staged)), "merge staged");
  });
  auto processed_ops = diff(c0, op_counts());
  if (gb.epoch_authenticator() != ga.epoch_authenticator()) throw std::runtime_error("epochs differ after remove");

  std::printf("remove commit: made with %llu X25519, %llu Ed25519 sign, %llu verify; processed with %llu X25519, %llu "
              "sign, %llu verify\n",
              (unsigned long long)made_ops.x25519, (unsigned long long)made_ops.ed25519_sign,
              (unsigned long long)made_ops.ed25519_verify, (unsigned long long)processed_ops.x25519,
              (unsigned long long)processed_ops.ed25519_sign, (unsigned long long)processed_ops.ed25519_verify);
  report("remove commit in 1,000 members: make", make_s, floor_seconds(made_ops, rates), 3.0);
  report("remove commit in 1,000 members: process", process_s, floor_seconds(processed_ops, rates), 3.0);

  Member newcomer;
  Bytes kp = must(make_key_package(newcomer.storage, basic_credential(to_bytes("newcomer")), newcomer.signer, now()), "kp");
  c0 = op_counts();
  const Timed add_s = timed([&] { must(ga.commit_add({kp}, a.signer, now()), "add one"); });
  must(ga.merge_pending(), "merge add");
  report("add one member to 999", add_s, floor_seconds(diff(c0, op_counts()), rates), 3.0);
  auto stored = a.storage.get(group_key(id));
  std::printf("stored group state at 1,000 members: %zu bytes\n", stored ? stored->size() : 0);
}

void bench_messages(const OpensslRates& rates) {
  const Bytes id = to_bytes("bench-messages");
  Member a, b;
  must(Group::create(a.storage, id, basic_credential(to_bytes("a")), a.signer, now()), "create");
  Bytes kp = must(make_key_package(b.storage, basic_credential(to_bytes("b")), b.signer, now()), "kp");
  auto ga = must(Group::load(a.storage, id), "load");
  auto add = must(ga.commit_add({kp}, a.signer, now()), "add");
  must(ga.merge_pending(), "merge");
  auto gb = must(Group::join(b.storage, *add.welcome), "join");

  for (std::size_t size : {std::size_t(1024), std::size_t(16384)}) {
    const int n = 500;  // within the forward distance of the receiver's ratchet
    Bytes plaintext(size, 0x5a);
    // The best of five rounds of n messages each, per message.
    Timed enc{1e30, 1e30}, dec{1e30, 1e30};
    for (int round = 0; round < 5; ++round) {
      std::vector<Bytes> sent;
      sent.reserve(n);
      const Timed e = timed([&] {
        for (int i = 0; i < n; ++i) sent.push_back(must(ga.encrypt(plaintext, a.signer), "encrypt"));
      });
      const Timed d = timed([&] {
        for (const auto& m : sent) must(gb.process(m, {}, now()), "decrypt");
      });
      enc = {std::min(enc.cpu, e.cpu / n), std::min(enc.wall, e.wall / n)};
      dec = {std::min(dec.cpu, d.cpu / n), std::min(dec.wall, d.wall / n)};
    }
    const double aes = double(size) / rates.aes_gcm_bytes, sha = double(size) / rates.sha512_bytes;
    std::string label = std::to_string(size / 1024) + " KiB message: ";
    report((label + "encrypt").c_str(), enc, aes + 2 * sha + 1 / rates.ed25519_sign, 1.5);
    report((label + "decrypt").c_str(), dec, aes + sha + 1 / rates.ed25519_verify, 1.5);
    std::printf("%-44s encrypt against the floor with one SHA-512 pass (as before): %.2f×\n", "",
                enc.cpu / (aes + sha + 1 / rates.ed25519_sign));
    std::printf("%-44s encrypt %.1f MB/s, decrypt %.1f MB/s of CPU time, plain AES-128-GCM %.1f MB/s\n", "",
                size / enc.cpu / 1e6, size / dec.cpu / 1e6, rates.aes_gcm_bytes / 1e6);
  }
}

}  // namespace

OpensslRates measure_and_print_openssl(const char* what) {
  OpensslRates rates = measure_openssl();
  std::printf("%s, load %s: openssl speed: AES-128-GCM %.1f MB/s, SHA-512 %.1f MB/s, Ed25519 %.0f sign/s %.0f verify/s, "
              "X25519 %.0f op/s\n",
              what, tarnelo::bench::load_average().c_str(), rates.aes_gcm_bytes / 1e6, rates.sha512_bytes / 1e6,
              rates.ed25519_sign, rates.ed25519_verify, rates.x25519);
  return rates;
}

int main(int argc, char** argv) {
  int busy = 0;
  const char* usage = "usage: bench_mls [--busy N]";
  for (int i = 1; i < argc; ++i) {
    if (tarnelo::bench::busy_option(argc, argv, i, busy, usage)) continue;
    std::fprintf(stderr, "%s\n", usage);
    return 2;
  }
  try {
    OpensslRates rates = measure_and_print_openssl("quiet");
    bench_large_group(rates);
    bench_messages(rates);
    if (busy > 0) {
      // The messages again, floors and all, while other processes keep cores busy.
      tarnelo::bench::BusyCores cores(busy);
      OpensslRates loaded = measure_and_print_openssl(("busy " + std::to_string(cores.count())).c_str());
      bench_messages(loaded);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_mls: %s\n", e.what());
    return 1;
  }
  return 0;
}
