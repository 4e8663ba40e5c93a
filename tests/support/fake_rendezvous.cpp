#include "support/fake_rendezvous.hpp"

#include "blake3/blake3.hpp"
#include "rendezvous/exchange.hpp"
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace tarnelo::testing {
namespace {

namespace rv = rendezvous;
using rv::Bytes;

constexpr std::string_view kMacContext = "tarnelo rendezvous v1 register";

// A point of order 8 on Curve25519: its shared secret with any key is zero.
constexpr rv::Key32 kLowOrderPoint = {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
                                      0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
                                      0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00};

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::optional<std::string> find_b3sum() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / "b3sum";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

// The account-list message written out here rather than through the codec,
// so a signature check does not lean on the code under test.
Bytes list_message(const rv::Key32& key, std::uint64_t version, const Bytes& blob) {
  Bytes out = {'t', 'a', 'r', 'n', 'e', 'l', 'o', '-', 'l', 'i', 's', 't', '\n'};
  out.insert(out.end(), key.begin(), key.end());
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
  out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

rv::RendezvousMessage error_reply(std::uint8_t code) {
  return rv::ErrorReply{rv::RendezvousErrorCode::from_byte(code)};
}

}  // namespace

FakeRendezvous::FakeRendezvous(FakeRendezvousOptions options) : options_(std::move(options)) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
  faults_ = options_.faults;
  randombytes_buf(secret_key_.data(), secret_key_.size());
  crypto_scalarmult_base(public_key_.data(), secret_key_.data());

  rv::SocketAddr bind_addr;
  if (options_.host.find(':') != std::string::npos) {
    bind_addr.v6 = true;
    if (inet_pton(AF_INET6, options_.host.c_str(), bind_addr.ip.data()) != 1)
      throw std::runtime_error("fake rendezvous: bad host " + options_.host);
  } else if (inet_pton(AF_INET, options_.host.c_str(), bind_addr.ip.data()) != 1) {
    throw std::runtime_error("fake rendezvous: bad host " + options_.host);
  }
  fd_ = ::socket(bind_addr.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("fake rendezvous: socket: " + std::string(std::strerror(errno)));
  auto raw = rv::to_sockaddr(bind_addr);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&raw.storage), raw.length) != 0) {
    int err = errno;
    ::close(fd_);
    throw std::runtime_error("fake rendezvous: bind: " + std::string(std::strerror(err)));
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
  address_ = *rv::from_sockaddr(local, length);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    ::close(fd_);
    throw std::runtime_error("fake rendezvous: pipe failed");
  }
  thread_ = std::thread([this] { run(); });
}

FakeRendezvous::~FakeRendezvous() {
  char b = 1;
  [[maybe_unused]] auto n = ::write(stop_pipe_[1], &b, 1);
  if (thread_.joinable()) thread_.join();
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  ::close(fd_);
}

std::string FakeRendezvous::endpoint() const { return rv::to_string(address_); }

void FakeRendezvous::set_faults(const FakeRendezvousFaults& faults) {
  std::lock_guard lock(mu_);
  faults_ = faults;
  dropped_ = 0;
}

void FakeRendezvous::set_list(const rv::Key32& key, std::uint64_t version, Bytes blob) {
  std::lock_guard lock(mu_);
  lists_[key] = StoredList{version, std::move(blob)};
}

std::optional<StoredList> FakeRendezvous::list(const rv::Key32& key) const {
  std::lock_guard lock(mu_);
  auto it = lists_.find(key);
  if (it == lists_.end()) return std::nullopt;
  return it->second;
}

void FakeRendezvous::change_list_after(std::size_t after_gets, const rv::Key32& key, std::uint64_t version,
                                       Bytes blob) {
  std::lock_guard lock(mu_);
  change_ = ListChange{gets_answered_ + after_gets, key, version, std::move(blob)};
}

std::vector<ReceivedDatagram> FakeRendezvous::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::size_t FakeRendezvous::received_count() const {
  std::lock_guard lock(mu_);
  return received_.size();
}

std::vector<rv::ListPut> FakeRendezvous::list_puts() const {
  std::lock_guard lock(mu_);
  std::vector<rv::ListPut> out;
  for (const auto& d : received_)
    if (auto m = rv::decode_rendezvous_message(d.bytes); m && std::holds_alternative<rv::ListPut>(*m))
      out.push_back(std::get<rv::ListPut>(*m));
  return out;
}

std::optional<FakeRegistration> FakeRendezvous::registration(const rv::Key32& key) const {
  std::lock_guard lock(mu_);
  auto it = registrations_.find(key);
  if (it == registrations_.end()) return std::nullopt;
  return it->second;
}

void FakeRendezvous::hold_registration(const rv::Key32& key, std::vector<rv::SocketAddr> candidates) {
  std::lock_guard lock(mu_);
  registrations_[key] = FakeRegistration{candidates.empty() ? rv::SocketAddr{} : candidates[0], std::move(candidates)};
}

void FakeRendezvous::relay_to(const rv::Key32& key, rv::SocketAddr backend) {
  std::lock_guard lock(mu_);
  relay_ = Relay{key, backend, std::nullopt};
}

std::uint64_t FakeRendezvous::relayed_count() const {
  std::lock_guard lock(mu_);
  return relayed_;
}

int FakeRendezvous::mac_failures() const {
  std::lock_guard lock(mu_);
  return mac_failures_;
}

int FakeRendezvous::b3sum_checks() const {
  std::lock_guard lock(mu_);
  return b3sum_checks_;
}

void FakeRendezvous::run() {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage from_raw{};
    socklen_t from_len = sizeof from_raw;
    ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from_raw), &from_len);
    if (n < 0) continue;
    auto from = rv::from_sockaddr(from_raw, from_len);
    if (!from) continue;
    Bytes datagram(buffer.begin(), buffer.begin() + n);

    std::vector<Bytes> replies;
    std::chrono::milliseconds delay{0};
    // Relayed traffic goes elsewhere than back to its sender.
    std::optional<std::pair<rv::SocketAddr, Bytes>> relayed;
    {
      std::lock_guard lock(mu_);
      if (relay_ && *from == relay_->backend) {
        if (relay_->client) {
          ++relayed_;
          relayed.emplace(*relay_->client, rv::encode_rendezvous_message(rv::Relayed{relay_->key, datagram}));
        }
      } else if (auto m = rv::decode_rendezvous_message(datagram); m && relay_ && std::holds_alternative<rv::RelaySend>(*m) &&
                                                                    std::get<rv::RelaySend>(*m).key == relay_->key) {
        ++relayed_;
        relay_->client = *from;
        relayed.emplace(relay_->backend, std::get<rv::RelaySend>(*m).payload);
      }
    }
    if (relayed) {
      auto to = rv::to_sockaddr(relayed->first);
      ::sendto(fd_, relayed->second.data(), relayed->second.size(), 0, reinterpret_cast<const sockaddr*>(&to.storage),
               to.length);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      received_.push_back(ReceivedDatagram{datagram, *from, std::chrono::steady_clock::now()});
      if (dropped_ < faults_.drop_first) {
        ++dropped_;
        continue;
      }
      delay = faults_.delay;
      replies = answer(datagram, *from);
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    auto to = rv::to_sockaddr(*from);
    for (const auto& reply : replies)
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to.storage), to.length);
  }
}

std::vector<Bytes> FakeRendezvous::answer(const Bytes& datagram, const rv::SocketAddr& from) {
  auto decoded = rv::decode_rendezvous_message(datagram);
  if (!decoded) return {};  // a real service drops what it cannot read

  std::optional<rv::RendezvousMessage> reply;
  if (faults_.error_reply) {
    reply = error_reply(*faults_.error_reply);
  } else if (const auto* reg = std::get_if<rv::Register>(&*decoded)) {
    rv::Cookie cookie;
    randombytes_buf(cookie.data(), cookie.size());
    challenges_[reg->public_key] = cookie;
    reply = rv::Challenge{faults_.low_order_key ? kLowOrderPoint : public_key_, cookie, from};
  } else if (const auto* confirm = std::get_if<rv::Confirm>(&*decoded)) {
    reply = answer_confirm(*confirm, datagram, from);
  } else if (const auto* lookup = std::get_if<rv::Lookup>(&*decoded)) {
    auto it = registrations_.find(lookup->key);
    if (it == registrations_.end())
      reply = error_reply(4);
    else
      reply = rv::LookupReply{lookup->key, it->second.candidates};
  } else if (const auto* put = std::get_if<rv::ListPut>(&*decoded)) {
    reply = answer_list_put(*put);
  } else if (const auto* get = std::get_if<rv::ListGet>(&*decoded)) {
    reply = answer_list_get(*get);
  } else {
    reply = error_reply(3);
  }

  if (reply && faults_.rewrite) reply = faults_.rewrite(*decoded, std::move(*reply));

  std::vector<Bytes> out;
  if (reply) {
    Bytes real = rv::encode_rendezvous_message(*reply);
    if (faults_.wrong_magic_first) {
      Bytes junk = real;
      std::memcpy(junk.data(), "WGRV", 4);
      out.push_back(std::move(junk));
    }
    if (faults_.foreign_chunk_first) {
      rv::ListChunk other;
      other.list_key.fill(0xEE);
      if (const auto* chunk = std::get_if<rv::ListChunk>(&*reply)) {
        other = *chunk;
        for (auto& b : other.list_key) b ^= 0xFF;
      }
      out.push_back(rv::encode_rendezvous_message(other));
    }
    if (!faults_.silent) out.push_back(std::move(real));
  }
  return out;
}

std::optional<rv::RendezvousMessage> FakeRendezvous::answer_confirm(const rv::Confirm& confirm, const Bytes& datagram,
                                                                    const rv::SocketAddr& from) {
  auto it = challenges_.find(confirm.public_key);
  if (it == challenges_.end() || it->second != confirm.cookie || !mac_matches(confirm, datagram)) {
    ++mac_failures_;
    return error_reply(3);
  }
  challenges_.erase(it);
  registrations_[confirm.public_key] = FakeRegistration{from, confirm.candidate_addrs};
  return rv::Registered{from, options_.lease_seconds};
}

bool FakeRendezvous::mac_matches(const rv::Confirm& confirm, const Bytes& datagram) {
  rv::Key32 shared;
  if (crypto_scalarmult(shared.data(), secret_key_.data(), confirm.public_key.data()) != 0) return false;
  // The MAC covers the key, the cookie and the address list exactly as they
  // stand in the datagram.
  std::size_t list_len = 1;
  for (const auto& a : confirm.candidate_addrs) list_len += a.v6 ? 19 : 7;
  Bytes message(datagram.begin() + 6, datagram.begin() + 54 + static_cast<std::ptrdiff_t>(list_len));

  if (options_.mac_check_with_b3sum) return mac_matches_b3sum(shared, message, confirm.mac);

  namespace b3 = platform::blake3;
  b3::Key key = b3::derive_key(kMacContext, shared);
  b3::Digest digest = b3::keyed_hash(key, message);
  return sodium_memcmp(digest.data(), confirm.mac.data(), confirm.mac.size()) == 0;
}

bool FakeRendezvous::mac_matches_b3sum(const rv::Key32& shared, const Bytes& message, const rv::Mac& mac) {
  auto b3sum = find_b3sum();
  if (!b3sum) return false;
  try {
    ProcessOptions derive_opts;
    derive_opts.stdin_text.assign(shared.begin(), shared.end());
    derive_opts.timeout_seconds = 20;
    auto derived = run_process({*b3sum, "--derive-key", std::string(kMacContext), "--raw"}, derive_opts);
    if (derived.exit_code != 0 || derived.out.size() != 32) return false;

    TempDir dir;
    auto file = dir.path() / "confirm";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(message.data()),
                                                static_cast<std::streamsize>(message.size()));
    ProcessOptions keyed_opts;
    keyed_opts.stdin_text = derived.out;  // the 32 raw key bytes
    keyed_opts.timeout_seconds = 20;
    auto keyed = run_process({*b3sum, "--keyed", "--no-names", "--length", "16", file.string()}, keyed_opts);
    if (keyed.exit_code != 0) return false;
    std::string text = keyed.out.substr(0, keyed.out.find_first_of(" \n"));
    if (text != hex(mac)) return false;
    ++b3sum_checks_;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

rv::RendezvousMessage FakeRendezvous::answer_list_put(const rv::ListPut& put) {
  auto held_it = lists_.find(put.list_key);
  const std::uint64_t held_version = held_it == lists_.end() ? 0 : held_it->second.version;
  const auto ack = [&](std::uint64_t version, std::uint32_t total, std::uint32_t next) {
    return rv::ListChunk{put.list_key, version, total, faults_.backwards_acks ? put.offset : next, {}};
  };
  if (put.list_version <= held_version) return ack(held_version, put.total_length, put.total_length);
  if (put.total_length == 0 || put.total_length > 65536) return error_reply(3);

  auto& pending = pending_[put.list_key];
  if (pending.version != put.list_version || pending.total != put.total_length ||
      pending.signature != put.signature) {
    if (put.offset != 0) return ack(held_version, put.total_length, 0);
    pending = PendingList{put.list_version, put.total_length, put.signature, {}};
  }
  if (put.offset != pending.data.size()) {
    return ack(held_version, put.total_length, static_cast<std::uint32_t>(pending.data.size()));
  }
  if (put.chunk.empty() || put.offset + put.chunk.size() > put.total_length) {
    pending_.erase(put.list_key);
    return error_reply(3);
  }
  pending.data.insert(pending.data.end(), put.chunk.begin(), put.chunk.end());
  if (pending.data.size() < pending.total)
    return ack(held_version, put.total_length, static_cast<std::uint32_t>(pending.data.size()));

  PendingList done = std::move(pending);
  pending_.erase(put.list_key);
  Bytes message = list_message(put.list_key, done.version, done.data);
  if (crypto_sign_verify_detached(done.signature.data(), message.data(), message.size(), put.list_key.data()) != 0)
    return error_reply(3);
  if (faults_.forget_lists) return ack(held_version, done.total, done.total);
  lists_[put.list_key] = StoredList{done.version, std::move(done.data)};
  return ack(done.version, done.total, done.total);
}

rv::RendezvousMessage FakeRendezvous::answer_list_get(const rv::ListGet& get) {
  if (change_ && gets_answered_ >= change_->after_gets) {
    lists_[change_->key] = StoredList{change_->version, std::move(change_->blob)};
    change_.reset();
  }
  ++gets_answered_;
  auto it = lists_.find(get.list_key);
  if (it == lists_.end()) return rv::ListChunk{get.list_key, 0, 0, get.offset, {}};
  const StoredList& held = it->second;
  std::uint64_t version = held.version;
  if (faults_.alternate_versions) {
    if (flip_) ++version;
    flip_ = !flip_;
  }
  const auto total = static_cast<std::uint32_t>(held.blob.size());
  rv::ListChunk chunk{get.list_key, version, total, get.offset, {}};
  if (get.offset < total) {
    std::size_t end = std::min<std::size_t>(get.offset + 1024, total);
    chunk.chunk.assign(held.blob.begin() + get.offset, held.blob.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return chunk;
}

}  // namespace tarnelo::testing
