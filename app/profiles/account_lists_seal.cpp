// The sealed account list and the places that keep it: servers and
// rendezvous endpoints.
#include "app/profiles/account_lists.hpp"

#include "app/servers/api.hpp"
#include "rendezvous/lists.hpp"

#include <sodium.h>

namespace tarnelo::app {

using contracts::unexpected;

namespace {

constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kNonce + kTag == kSealOverhead);

const bool g_sodium_ready = sodium_init() >= 0;

// The sealing key, zeroed when it goes out of scope.
struct SealingKey {
  std::array<std::uint8_t, 32> bytes;
  explicit SealingKey(std::span<const std::uint8_t> seed) : bytes(derive_key_bytes(seed, "account-list")) {}
  ~SealingKey() { sodium_memzero(bytes.data(), bytes.size()); }
  SealingKey(const SealingKey&) = delete;
  SealingKey& operator=(const SealingKey&) = delete;
};

}  // namespace

ShellResult<base::Bytes> seal_account_list(std::span<const std::uint8_t> seed, std::string_view plaintext) {
  (void)g_sodium_ready;
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX - kSealOverhead)
    return unexpected(contracts::internal_error("seal"));
  SealingKey key(seed);
  base::Bytes out(kNonce + plaintext.size() + kTag);
  randombytes_buf(out.data(), kNonce);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonce, &written,
                                                 reinterpret_cast<const unsigned char*>(plaintext.data()),
                                                 plaintext.size(), nullptr, 0, nullptr, out.data(), key.bytes.data()) != 0)
    return unexpected(contracts::internal_error("seal"));
  out.resize(kNonce + written);
  return out;
}

std::optional<AccountList> verify_account_list(std::span<const std::uint8_t> seed, std::span<const std::uint8_t> sealed) {
  (void)g_sodium_ready;
  if (sealed.size() < kSealOverhead) return std::nullopt;
  SealingKey key(seed);
  std::string plain(sealed.size() - kSealOverhead, '\0');
  unsigned long long length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &length, nullptr,
                                                 sealed.data() + kNonce, sealed.size() - kNonce, nullptr, 0,
                                                 sealed.data(), key.bytes.data()) != 0)
    return std::nullopt;
  plain.resize(length);
  auto list = parse_account_list(plain);
  if (!list || list->schema != kAccountListSchema) return std::nullopt;
  return std::move(*list);
}

ShellResult<std::optional<ServerListAnswer>> fetch_server_account_list(const platform::http::Client& client,
                                                                      std::string_view base, std::string_view token,
                                                                      std::span<const std::uint8_t> seed) {
  platform::http::Request request;
  request.method = "GET";
  request.url = std::string(base) + "/api/v1/account-list";
  request.max_body_bytes = kSmallAnswerBytes;
  bearer_header(request, token);
  auto answer = server_api_call(client, request);
  if (!answer) {
    if (answer.error().code == contracts::ErrorCode::NotFound) return std::optional<ServerListAnswer>();
    return unexpected(answer.error());
  }
  ServerListAnswer out;
  base::Bytes blob;
  if (answer->is_object()) {
    if (auto v = answer->find("version"); v != answer->end() && v->is_number_unsigned()) out.version = v->get<std::uint64_t>();
    if (auto b = answer->find("blob"); b != answer->end() && b->is_string()) {
      if (auto decoded = base::base64url_decode(b->get_ref<const std::string&>())) blob = std::move(*decoded);
    }
  }
  out.list = verify_account_list(seed, blob);
  return std::optional<ServerListAnswer>(std::move(out));
}

std::vector<std::string> rendezvous_endpoint(const AppState& state) {
  if (state.rendezvous) return *state.rendezvous;
  std::vector<std::string> tunnels;
  for (const auto& [server, tunnel] : registry_snapshot(state).app_tunnels)
    if (tunnel.rendezvous) tunnels.push_back(*tunnel.rendezvous);
  return rendezvous::rendezvous_endpoint_list(std::nullopt, tunnels);
}

ShellResult<void> put_rendezvous_list(std::string_view endpoint, const SigningKey& list_key, std::uint64_t version,
                                      std::span<const std::uint8_t> sealed) {
  if (sealed.empty() || sealed.size() > kMaxSealedList)
    return unexpected(contracts::bad_request_error("an account list holds 1 byte to 64 KB"));
  rendezvous::ListWrite write;
  write.list_key = list_key.public_key();
  write.list_version = version;
  write.blob.assign(sealed.begin(), sealed.end());
  auto message = rendezvous::account_list_message(write.list_key, version, write.blob);
  write.signature = list_key.sign(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
  auto r = rendezvous::put_rendezvous_list(endpoint, write);
  if (!r) return unexpected(rendezvous::to_shell_error(r.error()));
  return {};
}

}  // namespace tarnelo::app
