#include "http/http.hpp"
#include "http/peer_guard.hpp"

#include "base/log.hpp"
#include "base/ascii.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tarnelo::platform::http {

namespace {

constexpr std::string_view kLogTarget = "http";
using Clock = std::chrono::steady_clock;
constexpr long kReceiveBuffer = 256 * 1024;


// RFC 9110 token characters (method and header names).
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c >= '0' && c <= '9') continue;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') continue;
    if (std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0) continue;
    return false;
  }
  return true;
}

// A field value may hold visible characters, blanks, tabs and obs-text, but no
// other control character (a CR or LF would split the request).
bool is_field_value(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// "scheme://host:port" of a URL, without user information: the only part of
// an address that this layer ever logs (paths and queries may carry tokens).
std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "(invalid)";
  auto rest = url.substr(scheme_end + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  return std::string(url.substr(0, scheme_end + 3)) + std::string(authority);
}

std::string millis_text(Millis d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void warn_insecure_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    log::warn(kLogTarget, "TLS certificate checks are off (TARNELO_INSECURE_TLS=1)");
  });
}

// One pooled transfer slot: a multi handle driving one easy handle. The
// multi handle owns the connection cache, so a slot keeps its connections
// alive between requests.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

enum class Abort { None, Cancelled, SinkStopped, HeadStopped, TooLarge, Idle, Total, Slow, ReaderFailed };

thread_local PeerGuard* active_peer_guard = nullptr;

// Dials only what the thread's guard admits.
curl_socket_t open_guarded_socket(void* data, curlsocktype, struct curl_sockaddr* address) {
  auto* guard = static_cast<PeerGuard*>(data);
  if (!guard->admit(&address->addr, address->addrlen)) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct Transfer {
  const Request* request = nullptr;
  const DataSink* sink = nullptr;
  const HeadSink* head = nullptr;
  CURL* easy = nullptr;
  std::uint64_t cap = 0;
  Response response;

  bool body_started = false;
  bool head_sent = false;
  bool streaming = false;  // this answer's body goes to the sink
  std::uint64_t received = 0;
  std::uint64_t moved = 0;  // body bytes either way, every answer and resend
  Abort abort = Abort::None;
  std::string reader_error;

  bool connected = false;
  // The head being read is an interim one (1xx): "still at work" is not a
  // byte of the answer, so it does not hold off the idle time-out.
  bool interim = false;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;

  // Upload state of a body held whole.
  const std::uint8_t* upload_data = nullptr;
  std::size_t upload_size = 0;
  std::size_t upload_offset = 0;
  const StreamBody* stream = nullptr;
};

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    const auto code = line.find(' ');
    t->interim = code != std::string_view::npos && code + 1 < line.size() && line[code + 1] == '1';
  }
  if (!t->interim) t->last_activity = Clock::now();
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a 100 Continue or a followed redirect).
    t->response.headers.clear();
    t->response.body.clear();
    t->body_started = false;
    t->head_sent = false;
    t->received = 0;
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    if (t->head != nullptr && !t->head_sent && trim_blanks(line).empty()) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      // An interim answer, or a redirect that will be followed, is not the final head.
      const bool followed = t->request->max_redirects > 0 && status >= 300 && status <= 399 &&
                            t->response.headers.get("location").has_value();
      if (status >= 200 && !followed) {
        t->head_sent = true;
        if (!(*t->head)(static_cast<int>(status), t->response.headers)) {
          t->abort = Abort::HeadStopped;
          return 0;
        }
      }
    }
    return n;  // the blank line, or folding we do not keep
  }
  t->response.headers.add(std::string(trim_blanks(line.substr(0, colon))),
                          std::string(trim_blanks(line.substr(colon + 1))));
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->last_activity = Clock::now();
  if (t->abort != Abort::None) return 0;
  if (!t->body_started) {
    t->body_started = true;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->streaming = t->sink != nullptr && (t->head != nullptr || (status >= 200 && status <= 299));
    if (!t->streaming) {
      // Refuse an announced oversized body before reading any of it.
      curl_off_t length = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length > 0 && static_cast<std::uint64_t>(length) > t->cap) {
        t->abort = Abort::TooLarge;
        return 0;
      }
    }
  }
  t->received += n;
  t->moved += n;
  if (t->streaming) {
    if (!(*t->sink)(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), n))) {
      t->abort = Abort::SinkStopped;
      return 0;
    }
    // A sink that waited for its receiver kept the server waiting, not the other way round.
    t->last_activity = Clock::now();
    return n;
  }
  if (t->response.body.size() + n > t->cap) {
    t->abort = Abort::TooLarge;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t room = size * count;
  if (t->abort != Abort::None) return CURL_READFUNC_ABORT;
  if (t->stream != nullptr) {
    auto got = t->stream->read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer), room));
    if (!got) {
      t->reader_error = got.error();
      t->abort = Abort::ReaderFailed;
      return CURL_READFUNC_ABORT;
    }
    return std::min(*got, room);
  }
  std::size_t n = std::min(room, t->upload_size - t->upload_offset);
  if (n > 0) std::memcpy(buffer, t->upload_data + t->upload_offset, n);
  t->upload_offset += n;
  return n;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  if (t->stream != nullptr) {
    if (offset != 0 || !t->stream->rewind) return CURL_SEEKFUNC_CANTSEEK;
    return t->stream->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  }
  if (static_cast<std::uint64_t>(offset) > t->upload_size) return CURL_SEEKFUNC_FAIL;
  t->upload_offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (dlnow != t->last_down || ulnow != t->last_up) {
    // A resend counts its upload again from zero.
    if (ulnow > t->last_up) t->moved += static_cast<std::uint64_t>(ulnow - t->last_up);
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_activity = Clock::now();
    if (t->request->progressed) t->request->progressed(t->moved);
  }
  if (t->request->stop.stop_requested()) {
    t->abort = Abort::Cancelled;
    return 1;
  }
  return 0;
}

// Called once a connection stands (new or reused), right before the request
// goes out: from here on the idle time-out applies.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

Error certificate_error(CURL* easy) {
  long verify = 0;
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
  if (verify != 0 && verify != X509_V_OK)
    return {ErrorKind::Tls, std::string("certificate problem: ") + X509_verify_cert_error_string(verify)};
  // Certificate chain fine: curl refused the name.
  return {ErrorKind::Tls, "certificate problem: the certificate does not match the host name"};
}

// Our own texts only: curl's error buffer names the host, so it is never used.
Error map_error(CURLcode code, const Transfer& t, Millis idle, Millis connect) {
  switch (t.abort) {
    case Abort::Cancelled:
      return {ErrorKind::Cancelled, "the request was cancelled"};
    case Abort::SinkStopped:
    case Abort::HeadStopped:
      return {ErrorKind::Cancelled, "the receiver stopped the transfer"};
    case Abort::TooLarge:
      return {ErrorKind::TooLarge, "the answer is larger than " + std::to_string(t.cap) + " bytes"};
    case Abort::Idle:
      return {ErrorKind::Timeout, "operation timed out (no data for " + millis_text(idle) + ")"};
    case Abort::Total:
      return {ErrorKind::Timeout, "operation timed out"};
    case Abort::Slow:
      return {ErrorKind::Timeout, "the transfer was too slow (fewer than " + std::to_string(t.request->min_rate->bytes) +
                                      " bytes in " + millis_text(t.request->min_rate->window) + ")"};
    case Abort::ReaderFailed:
      return {ErrorKind::Io, "reading the request body failed: " + t.reader_error};
    case Abort::None:
      break;
  }
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return {ErrorKind::Connect, "could not connect"};
    case CURLE_COULDNT_RESOLVE_HOST:
      return {ErrorKind::Connect, "could not resolve the host name"};
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {ErrorKind::Connect, "could not resolve the proxy"};
    case CURLE_OPERATION_TIMEDOUT:
      if (!t.connected) return {ErrorKind::Timeout, "could not connect within " + millis_text(connect)};
      return {ErrorKind::Timeout, "operation timed out"};
    case CURLE_PEER_FAILED_VERIFICATION:
      return certificate_error(t.easy);
    case CURLE_SSL_CONNECT_ERROR:
      return {ErrorKind::Tls, "TLS handshake failed"};
    case CURLE_SSL_CACERT_BADFILE:
      return {ErrorKind::Tls, "could not load the trusted certificates"};
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return {ErrorKind::Tls, std::string("TLS failure: ") + curl_easy_strerror(code)};
    case CURLE_SEND_ERROR:
      return {ErrorKind::Io, "failed sending data to the server"};
    case CURLE_RECV_ERROR:
      return {ErrorKind::Io, "failed receiving data from the server"};
    case CURLE_GOT_NOTHING:
      return {ErrorKind::Io, "the server closed the connection without answering"};
    case CURLE_PARTIAL_FILE:
      return {ErrorKind::Io, "the answer ended before its body was complete"};
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return {ErrorKind::Io, "the server's answer is not valid HTTP"};
    case CURLE_BAD_CONTENT_ENCODING:
      return {ErrorKind::Io, "the answer's content coding could not be decoded"};
    case CURLE_SEND_FAIL_REWIND:
      return {ErrorKind::Io, "the request body could not be sent again"};
    case CURLE_READ_ERROR:
      return {ErrorKind::Io, "reading the request body failed"};
    case CURLE_WRITE_ERROR:
      return {ErrorKind::Io, "the answer could not be taken in"};
    case CURLE_ABORTED_BY_CALLBACK:
      return {ErrorKind::Cancelled, "the request was cancelled"};
    case CURLE_URL_MALFORMAT:
      return {ErrorKind::Other, "the address is not a valid URL"};
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {ErrorKind::Other, "the address's scheme is not supported"};
    case CURLE_TOO_MANY_REDIRECTS:
      return {ErrorKind::Other, "too many redirects"};
    default:
      // curl_easy_strerror gives fixed texts that never name the request.
      return {ErrorKind::Other, curl_easy_strerror(code)};
  }
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

std::string_view error_kind_word(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Connect:
      return "connect";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::Tls:
      return "tls";
    case ErrorKind::Io:
      return "io";
    case ErrorKind::TooLarge:
      return "too_large";
    case ErrorKind::Cancelled:
      return "cancelled";
    case ErrorKind::Other:
      return "other";
  }
  return "other";
}

void Headers::add(std::string name, std::string value) { entries_.push_back({std::move(name), std::move(value)}); }

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& h : entries_)
    if (base::ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : entries_)
    if (base::ascii_iequals(h.name, name)) out.emplace_back(h.value);
  return out;
}

Request& Request::set_header(std::string name, std::string value, bool sensitive) {
  std::erase_if(headers, [&](const Header& h) { return base::ascii_iequals(h.name, name); });
  headers.push_back({std::move(name), std::move(value), sensitive});
  return *this;
}

Request& Request::add_header(std::string name, std::string value, bool sensitive) {
  headers.push_back({std::move(name), std::move(value), sensitive});
  return *this;
}

bool insecure_tls_from_env_value(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

bool insecure_tls_from_env() { return insecure_tls_from_env_value(std::getenv("TARNELO_INSECURE_TLS")); }

Settings Settings::from_environment() {
  Settings s;
  s.insecure_tls = insecure_tls_from_env();
  return s;
}

std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  if (!path.empty()) {
    out += '/';
    out += path;
  }
  return out;
}

struct Client::Impl {
  Settings settings;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  std::mutex pool_mutex;
  std::vector<std::unique_ptr<Slot>> idle;

  std::mutex router_mutex;
  Router router;

  ~Impl() {
    idle.clear();  // easy handles first: they refer to the share
    if (share) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  std::unique_ptr<Slot> acquire() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->multi = curl_multi_init();
    slot->easy = curl_easy_init();
    if (slot->multi == nullptr || slot->easy == nullptr) return nullptr;
    return slot;
  }

  void release(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(pool_mutex);
    if (idle.size() < settings.pooled_connections) idle.push_back(std::move(slot));
  }

  Router current_router();
  Result<Response> run(const Request& request, const DataSink* sink, const HeadSink* head);
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::create(Settings settings) {
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  impl->share = curl_share_init();
  if (impl->share == nullptr) return tl::unexpected(Error{ErrorKind::Other, "could not set up the connection cache"});
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (settings.insecure_tls) warn_insecure_once();
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

const Settings& Client::settings() const { return impl_->settings; }

void Client::set_router(Router router) {
  std::lock_guard l(impl_->router_mutex);
  impl_->router = std::move(router);
}

Result<Response> Client::send(const Request& request) const { return impl_->run(request, nullptr, nullptr); }

Result<Response> Client::send_to(const Request& request, const DataSink& sink) const {
  return impl_->run(request, &sink, nullptr);
}

Result<Response> Client::send_streaming(const Request& request, const HeadSink& head, const DataSink& sink) const {
  return impl_->run(request, &sink, &head);
}

namespace {

// A malformed request fails before anything reaches the network.
std::optional<Error> request_problem(const Request& request) {
  if (!is_token(request.method)) return Error{ErrorKind::Other, "the request method is not valid"};
  if (request.url.empty()) return Error{ErrorKind::Other, "the address is not a valid URL"};
  for (const auto& h : request.headers) {
    if (!is_token(h.name)) return Error{ErrorKind::Other, "a header name is not valid"};
    if (!is_field_value(h.value))
      return Error{ErrorKind::Other, "the value of the header " + h.name + " holds a character a header cannot carry"};
  }
  if (request.stop.stop_requested()) return Error{ErrorKind::Cancelled, "the request was cancelled"};
  return std::nullopt;
}

// Methods that carry a body get "Content-Length: 0" when they have none.
bool request_has_body(const Request& request) {
  return !std::holds_alternative<std::monostate>(request.body) || request.method == "POST" ||
         request.method == "PUT" || request.method == "PATCH";
}

// The request's header lines; false when out of memory.
bool add_request_headers(const Request& request, bool has_body, HeaderList& headers) {
  bool ok = true;
  for (const auto& h : request.headers) ok = ok && headers.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  // No "Expect: 100-continue" round trip before large bodies.
  if (has_body) ok = ok && headers.add("Expect:");
  return ok;
}

// A routed request keeps its own URL (so SNI, Host and the certificate name
// the real host) and only its connection goes elsewhere. Sets the URL to
// fetch; false when out of memory.
bool set_request_url(CURL* easy, const Router& router, const Request& request, std::string& url,
                     HeaderList& connect_to) {
  url = request.url;
  if (router)
    if (auto routed = router(request.url)) {
      url = routed->url;
      if (!connect_to.add(routed->connect_to)) return false;
      curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to.list);
    }
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  return true;
}

// The options every transfer takes: protocols, time-outs, TLS checks, the
// headers and the callbacks into `t`, and the peer guard of this thread.
void set_transfer_options(CURL* easy, const Settings& settings, const Request& request,
                          Millis connect_timeout, const HeaderList& headers, Transfer& t) {
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  if (request.max_redirects > 0) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  }
  if (settings.insecure_tls) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  if (PeerGuard* guard = active_peer_guard) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_guarded_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, guard);
  }
}

// The method and its body: none for HEAD, a GET without one, else the body
// held whole or read from its stream through `t`.
std::optional<Error> set_method_and_body(CURL* easy, const Request& request, bool has_body, Transfer& t) {
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    return std::nullopt;
  }
  if (!has_body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    return std::nullopt;
  }
  std::optional<std::uint64_t> size;
  if (const auto* text = std::get_if<std::string>(&request.body)) {
    t.upload_data = reinterpret_cast<const std::uint8_t*>(text->data());
    t.upload_size = text->size();
    size = text->size();
  } else if (const auto* bytes = std::get_if<std::shared_ptr<const Bytes>>(&request.body)) {
    if (*bytes) {
      t.upload_data = (*bytes)->data();
      t.upload_size = (*bytes)->size();
    }
    size = t.upload_size;
  } else if (const auto* stream = std::get_if<StreamBody>(&request.body)) {
    t.stream = stream;
    if (!t.stream->read) return Error{ErrorKind::Other, "the request body has no reader"};
    size = t.stream->size;
    // A stream that cannot start over must not meet a stale pooled
    // connection, whose resend would need the body again.
    if (!t.stream->rewind) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  } else {
    size = 0;
  }
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &on_read);
  curl_easy_setopt(easy, CURLOPT_READDATA, &t);
  curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &on_seek);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
  if (size) curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*size));
  if (request.method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  return std::nullopt;
}

// How a driven transfer ended: done by curl (with its result), or stopped by
// us with the reason in Transfer::abort.
struct TransferEnd {
  CURLcode result = CURLE_OK;
  bool finished = false;
};

// The longest single poll of a transfer, so that the wait fits curl's int
// even when no clock of ours is set.
constexpr Millis kLongestPoll{60'000};

// Drives the transfer until curl is done with it or one of our limits stops
// it: cancellation, the total and idle time-outs, the minimum rate.
TransferEnd drive_transfer(CURLM* multi, CURL* easy, const Request& request, Transfer& t, Millis idle_timeout,
                           Clock::time_point started) {
  std::optional<Clock::time_point> deadline;
  if (request.total_timeout) deadline = started + *request.total_timeout;
  // The minimum rate's window: from the connection on, each window must
  // bring its share of bytes.
  std::optional<Clock::time_point> window_start;
  std::uint64_t window_bytes = 0;

  TransferEnd end;
  std::stop_callback wake(request.stop, [multi] { curl_multi_wakeup(multi); });
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      end.result = CURLE_OUT_OF_MEMORY;
      end.finished = true;
      return end;
    }
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) end.result = msg->data.result;
      end.finished = true;
      return end;
    }
    auto now = Clock::now();
    if (request.stop.stop_requested()) {
      t.abort = Abort::Cancelled;
      return end;
    }
    if (deadline && now >= *deadline) {
      t.abort = Abort::Total;
      return end;
    }
    if (t.connected && now - t.last_activity >= idle_timeout) {
      t.abort = Abort::Idle;
      return end;
    }
    if (request.min_rate && t.connected) {
      if (!window_start) {
        window_start = now;
        window_bytes = t.moved;
      } else if (now - *window_start >= request.min_rate->window) {
        if (t.moved - window_bytes < request.min_rate->bytes) {
          t.abort = Abort::Slow;
          return end;
        }
        window_start = now;
        window_bytes = t.moved;
      }
    }
    // Sleep until the next of our own clocks is due: curl shortens the poll
    // for its own timers (connect, resolve), the socket ends it when bytes
    // move and a stop wakes it, so a slow answer costs no wake-ups of its own.
    auto wait = kLongestPoll;
    if (deadline) wait = std::min(wait, std::chrono::duration_cast<Millis>(*deadline - now));
    if (t.connected) wait = std::min(wait, std::chrono::duration_cast<Millis>(t.last_activity + idle_timeout - now));
    if (window_start) wait = std::min(wait, std::chrono::duration_cast<Millis>(*window_start + request.min_rate->window - now));
    wait = std::max(wait, Millis(1));
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

}  // namespace

Router Client::Impl::current_router() {
  std::lock_guard l(router_mutex);
  return router;
}

Result<Response> Client::Impl::run(const Request& request, const DataSink* sink, const HeadSink* head) {
  const Millis connect_timeout = request.connect_timeout.value_or(settings.connect_timeout);
  const Millis idle_timeout = request.idle_timeout.value_or(settings.idle_timeout);
  const auto started = Clock::now();
  const std::string origin = origin_of(request.url);

  auto fail = [&](Error e) -> Result<Response> {
    log::debug(kLogTarget, "request failed",
               {{"method", request.method}, {"origin", origin}, {"error", e.message}});
    return tl::unexpected(std::move(e));
  };

  if (auto problem = request_problem(request)) return fail(std::move(*problem));

  auto slot = acquire();
  if (!slot) return fail({ErrorKind::Other, "could not set up a transfer"});
  CURL* easy = slot->easy;
  curl_easy_reset(easy);

  Transfer t;
  t.request = &request;
  t.sink = sink;
  t.head = head;
  t.easy = easy;
  t.cap = request.max_body_bytes.value_or(settings.max_body_bytes);

  HeaderList headers;
  const bool has_body = request_has_body(request);
  if (!add_request_headers(request, has_body, headers)) return fail({ErrorKind::Other, "out of memory"});

  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Bodies are taken in pieces of up to this much: at the default 16 KiB a
  // chunk download spent its time in the receive calls and their polls.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  std::string url;
  HeaderList connect_to;
  if (!set_request_url(easy, current_router(), request, url, connect_to))
    return fail({ErrorKind::Other, "out of memory"});
  set_transfer_options(easy, settings, request, connect_timeout, headers, t);
  if (auto problem = set_method_and_body(easy, request, has_body, t)) return fail(std::move(*problem));

  CURLM* multi = slot->multi;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return fail({ErrorKind::Other, "could not start the transfer"});
  const TransferEnd end = drive_transfer(multi, easy, request, t, idle_timeout, started);
  // Removing an unfinished transfer drops its connection.
  curl_multi_remove_handle(multi, easy);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);

  if (!end.finished || end.result != CURLE_OK) {
    Error e = map_error(end.result, t, idle_timeout, connect_timeout);
    release(std::move(slot));
    return fail(std::move(e));
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  release(std::move(slot));
  t.response.status = static_cast<int>(status);
  auto elapsed = std::chrono::duration_cast<Millis>(Clock::now() - started);
  log::debug(kLogTarget, "request done",
             {{"method", request.method},
              {"origin", origin},
              {"status", t.response.status},
              {"bytes", t.received},
              {"ms", elapsed.count()}});
  return std::move(t.response);
}

PeerGuard::PeerGuard(Check check) : check_(std::move(check)), previous_(active_peer_guard) {
  active_peer_guard = this;
}

PeerGuard::~PeerGuard() { active_peer_guard = previous_; }

bool PeerGuard::admit(const struct sockaddr* address, std::size_t length) {
  if (check_ && check_(address, length)) return true;
  refused_ = true;
  return false;
}

PeerGuard* current_peer_guard() { return active_peer_guard; }

}  // namespace tarnelo::platform::http
