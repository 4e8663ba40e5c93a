#include "support/fake_server.hpp"

#include "support/fake_server_tls.hpp"
#include "base/ascii.hpp"
#include "base/percent.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tarnelo::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

std::optional<std::string> find_header(const std::vector<FakeHeader>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (base::ascii_iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

struct Segment {
  enum class Kind { Literal, Capture, Rest } kind;
  std::string text;  // literal text or capture name
};

struct Pattern {
  std::string source;
  std::vector<Segment> segments;

  static Pattern parse(std::string_view text) {
    Pattern p;
    p.source = std::string(text);
    auto parts = split_path(text);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      auto part = parts[i];
      if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
        auto name = part.substr(1, part.size() - 2);
        if (name.size() > 3 && name.ends_with("...")) {
          if (i + 1 != parts.size()) throw std::invalid_argument("a {name...} capture must come last: " + p.source);
          p.segments.push_back({Segment::Kind::Rest, std::string(name.substr(0, name.size() - 3))});
        } else {
          p.segments.push_back({Segment::Kind::Capture, std::string(name)});
        }
      } else {
        p.segments.push_back({Segment::Kind::Literal, std::string(part)});
      }
    }
    return p;
  }

  bool match(std::string_view path, std::map<std::string, std::string>* captures) const {
    auto parts = split_path(path);
    std::map<std::string, std::string> caps;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& seg = segments[i];
      if (i >= parts.size()) return false;
      switch (seg.kind) {
        case Segment::Kind::Literal:
          if (parts[i] != seg.text) return false;
          break;
        case Segment::Kind::Capture:
          if (parts[i].empty()) return false;
          caps[seg.text] = std::string(parts[i]);
          break;
        case Segment::Kind::Rest: {
          std::string rest;
          for (std::size_t j = i; j < parts.size(); ++j) {
            if (j > i) rest += '/';
            rest += parts[j];
          }
          if (rest.empty()) return false;
          caps[seg.text] = std::move(rest);
          if (captures) *captures = std::move(caps);
          return true;
        }
      }
    }
    if (parts.size() != segments.size()) return false;
    if (captures) *captures = std::move(caps);
    return true;
  }

  std::vector<int> rank() const {
    std::vector<int> r;
    for (const auto& s : segments)
      r.push_back(s.kind == Segment::Kind::Literal ? 2 : s.kind == Segment::Kind::Capture ? 1 : 0);
    return r;
  }
};

bool method_matches(std::string_view rule, std::string_view method) { return rule == "*" || rule == method; }

void raise_peak(std::atomic<std::uint64_t>& peak, std::uint64_t value) {
  auto seen = peak.load();
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace

// ---- requests and responses -------------------------------------------------

std::optional<std::string> FakeRequest::header(std::string_view name) const { return find_header(headers, name); }

std::string FakeRequest::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

std::optional<std::string> FakeRequest::query_param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = pair.find('=');
    auto key = pair.substr(0, eq);
    std::string value = eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    std::replace(value.begin(), value.end(), '+', ' ');
    if (base::percent_decode(key) == name) return base::percent_decode(value);
  }
  return std::nullopt;
}

nlohmann::json FakeRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

std::optional<std::string> LoggedRequest::header(std::string_view name) const { return find_header(headers, name); }

FakeResponse FakeResponse::json(const nlohmann::json& value, int status) {
  return text(value.dump(), status, "application/json");
}

FakeResponse FakeResponse::text(std::string body, int status, std::string content_type) {
  FakeResponse r;
  r.status = status;
  r.headers.push_back({"Content-Type", std::move(content_type)});
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::bytes(std::string body, int status) {
  return text(std::move(body), status, "application/octet-stream");
}

FakeResponse FakeResponse::error(int status, std::string code, std::string message) {
  return json({{"error", {{"code", std::move(code)}, {"message", std::move(message)}}}}, status);
}

FakeResponse FakeResponse::empty(int status) {
  FakeResponse r;
  r.status = status;
  return r;
}

Fault Fault::delay_by(Millis delay) {
  Fault f;
  f.delay = delay;
  return f;
}

Fault Fault::answer(int status, std::string body, std::string content_type) {
  Fault f;
  f.action = Action::Answer;
  f.status = status;
  f.body = std::move(body);
  if (!f.body.empty()) f.headers.push_back({"Content-Type", std::move(content_type)});
  return f;
}

Fault Fault::close() {
  Fault f;
  f.action = Action::Close;
  return f;
}

Fault Fault::truncate(std::optional<std::uint64_t> at) {
  Fault f;
  f.action = Action::Truncate;
  f.at = at;
  return f;
}

Fault Fault::corrupt(std::optional<std::uint64_t> at) {
  Fault f;
  f.action = Action::Corrupt;
  f.at = at;
  return f;
}

Fault Fault::apply_then_drop() {
  Fault f;
  f.action = Action::ApplyThenDrop;
  return f;
}

Fault Fault::streamed(int status, std::function<bool(std::string& out)> stream, std::string content_type) {
  Fault f = answer(status, {}, content_type);
  f.headers.push_back({"Content-Type", std::move(content_type)});
  f.stream = std::move(stream);
  return f;
}

Fault Fault::responding(std::function<FakeResponse(const FakeRequest&)> respond) {
  Fault f;
  f.action = Action::Respond;
  f.respond = std::move(respond);
  return f;
}

Fault Fault::transformed(std::function<std::string(std::string body)> transform) {
  Fault f;
  f.action = Action::Transform;
  f.transform = std::move(transform);
  return f;
}

// ---- the server -------------------------------------------------------------

namespace {

struct Route {
  FakeServer::RouteId id = 0;
  std::string method;
  Pattern pattern;
  Handler handler;
  StreamingHandler streaming;
  WsHandler ws;
  WsCheck ws_check;
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<std::uint64_t> peak{0};
};

struct FaultRule {
  FakeServer::FaultId id = 0;
  std::string method;
  Pattern pattern;
  Fault fault;
  int nth = 0;
  int seen = 0;
};

struct Conn {
  net::io_context ioc;
  tcp::socket socket{ioc};
  std::mutex mutex;
  // A duplicate of the socket's descriptor, kept until the connection thread
  // ends, so stop() can break a blocked read without ever touching a number
  // the system has handed out again.
  int fd = -1;
  std::thread thread;
  std::atomic<bool> done{false};
  bool tls = false;
  std::string peer;  // the client's address, as text
  std::uint16_t local_port = 0;
  // When the connection began to wait for its next request (steady clock,
  // milliseconds); 0 while a request is being read or answered.
  std::atomic<long long> waiting_since{0};

  void shutdown() {
    std::lock_guard lock(mutex);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void release() {
    std::lock_guard lock(mutex);
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    fd = -1;
  }
};

struct Selection {
  std::shared_ptr<Route> route;
  int status = 0;  // 404 or 405 when no route
  std::map<std::string, std::string> raw_params;
};

}  // namespace

struct FakeServer::Impl {
  FakeServerOptions options;
  net::io_context accept_ioc;
  tcp::acceptor acceptor{accept_ioc};
  std::optional<ssl::context> ssl_ctx;
  std::string cert_pem;
  std::uint16_t port = 0;
  std::thread accept_thread;
  // Further addresses (listen_also); each has its own accepting thread.
  struct Listener {
    tcp::acceptor acceptor;
    bool tls;
    std::thread thread;
    explicit Listener(net::io_context& ioc, bool t) : acceptor(ioc), tls(t) {}
  };
  std::mutex listeners_mutex;
  std::list<Listener> listeners;
  std::atomic<bool> refuse_primary{false};

  std::atomic<bool> stopping{false};
  bool stopped = false;
  mutable std::mutex stop_mutex;
  mutable std::condition_variable stop_cv;

  std::mutex conns_mutex;
  std::list<std::shared_ptr<Conn>> conns;

  mutable std::mutex routes_mutex;
  std::vector<std::shared_ptr<Route>> routes;
  std::vector<FaultRule> faults;
  std::size_t next_fault_id = 1;

  mutable std::mutex log_mutex;
  mutable std::condition_variable log_cv;
  std::vector<LoggedRequest> log;

  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<std::uint64_t> peak{0};
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<long long> idle_ms{15000};

  std::thread idle_thread;

  static long long now_ms() {
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  // Shuts down every connection that has waited for its next request longer
  // than the idle time-out; its blocked read then ends the connection.
  void idle_loop() {
    while (sleep_for(Millis(50))) {
      const long long idle = idle_ms.load();
      if (idle <= 0) continue;
      const long long now = now_ms();
      std::lock_guard lock(conns_mutex);
      for (auto& c : conns) {
        const long long since = c->waiting_since.load();
        if (since > 0 && !c->done.load() && now - since > idle) {
          c->waiting_since = 0;
          c->shutdown();
        }
      }
    }
  }

  bool sleep_for(Millis d) const {
    std::unique_lock lock(stop_mutex);
    return !stop_cv.wait_for(lock, d, [&] { return stopping.load(); });
  }

  // Held requests wait for the release after the one they arrived in.
  std::uint64_t releases = 0;
  std::uint64_t held = 0;
  // `alive`, when given, is called every `every` while the request waits;
  // false from it ends the wait as if the server stopped.
  bool wait_released(Millis every = Millis(0), const std::function<bool()>& alive = {}) {
    std::unique_lock lock(stop_mutex);
    const std::uint64_t seen = releases;
    ++held;
    bool on = true;
    auto done = [&] { return stopping.load() || releases != seen; };
    if (every.count() > 0 && alive) {
      while (on && !stop_cv.wait_for(lock, every, done)) {
        lock.unlock();
        on = alive();
        lock.lock();
      }
    } else {
      stop_cv.wait(lock, done);
    }
    --held;
    return on && !stopping.load();
  }
  // A fault's delay and hold; false when the server stops meanwhile.
  bool delay_and_hold(const std::optional<Fault>& fault, const std::function<bool()>& alive = {}) {
    if (!fault) return true;
    if (fault->delay.count() > 0) {
      const auto every = fault->alive_every.count() > 0 && alive ? fault->alive_every : fault->delay;
      const auto until = std::chrono::steady_clock::now() + fault->delay;
      for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        if (!sleep_for(std::min<Millis>(every, std::chrono::ceil<Millis>(until - now)))) return false;
        if (every != fault->delay && std::chrono::steady_clock::now() < until && !alive()) return false;
      }
    }
    return !fault->hold || fault->trickle_every.count() > 0 || wait_released(fault->alive_every, alive);
  }

  // `res`'s body sent a byte every `every` until the next release (or the
  // stop), then the rest; the request counts as held until then. With
  // `spaces`, the bytes before the release are spaces ahead of the body.
  FakeResponse trickled(FakeResponse res, Millis every, bool spaces) {
    struct State {
      Impl& server;
      std::string body;
      std::size_t sent = 0;
      std::uint64_t seen;
      bool counted = true;
      State(Impl& s, std::string b) : server(s), body(std::move(b)) {
        std::lock_guard lock(server.stop_mutex);
        seen = server.releases;
        ++server.held;
      }
      void uncount() {
        if (!counted) return;
        counted = false;
        std::lock_guard lock(server.stop_mutex);
        --server.held;
      }
      ~State() { uncount(); }
    };
    auto state = std::make_shared<State>(*this, std::move(res.body));
    res.body.clear();
    res.stream_length.reset();
    res.stream = [state, every, spaces](std::string& out) {
      State& s = *state;
      if (s.sent >= s.body.size()) {
        s.uncount();
        return false;
      }
      bool released;
      {
        std::unique_lock lock(s.server.stop_mutex);
        const auto done = [&] { return s.server.stopping.load() || s.server.releases != s.seen; };
        s.server.stop_cv.wait_for(lock, every, done);
        released = done();
      }
      if (s.server.stopping.load()) return false;
      if (spaces && !released) {
        out = " ";
        return true;
      }
      // The last byte waits for the release (empty pieces mark the time): the
      // answer is never whole before it.
      const std::size_t n = released ? s.body.size() - s.sent : s.sent + 1 < s.body.size() ? 1 : 0;
      out = s.body.substr(s.sent, n);
      s.sent += n;
      if (released) s.uncount();
      return true;
    };
    return res;
  }

  Selection select(std::string_view method, std::string_view path, bool upgrade) const {
    std::lock_guard lock(routes_mutex);
    Selection best;
    std::vector<int> best_rank;
    bool path_matched = false;
    for (const auto& r : routes) {
      std::map<std::string, std::string> caps;
      if (!r->pattern.match(path, &caps)) continue;
      path_matched = true;
      bool method_ok = r->ws ? (method == "GET" && upgrade) : method_matches(r->method, method);
      if (!method_ok) continue;
      auto rank = r->pattern.rank();
      // Later registrations win ties: >=.
      if (!best.route || rank >= best_rank) {
        best.route = r;
        best.raw_params = std::move(caps);
        best_rank = std::move(rank);
      }
    }
    if (!best.route) best.status = path_matched ? 405 : 404;
    return best;
  }

  std::optional<Fault> pick_fault(std::string_view method, std::string_view path) {
    std::lock_guard lock(routes_mutex);
    std::optional<Fault> chosen;
    for (auto& rule : faults) {
      if (!method_matches(rule.method, method) || !rule.pattern.match(path, nullptr)) continue;
      ++rule.seen;
      if (!chosen && (rule.nth == 0 || rule.seen == rule.nth)) chosen = rule.fault;
    }
    return chosen;
  }

  void record(const FakeRequest& req) {
    LoggedRequest entry{req.method,    req.target, req.headers,   req.body,
                        req.body_size, std::chrono::system_clock::now(), req.peer, req.local_port};
    {
      std::lock_guard lock(log_mutex);
      log.push_back(std::move(entry));
    }
    log_cv.notify_all();
  }

  struct InFlight {
    Impl& server;
    Route* route;
    InFlight(Impl& s, Route* r) : server(s), route(r) {
      raise_peak(server.peak, ++server.in_flight);
      if (route) {
        ++route->requests;
        raise_peak(route->peak, ++route->in_flight);
      }
    }
    ~InFlight() {
      // The route first: a reader that sees the server's count at zero then
      // sees every route's at zero too.
      if (route) --route->in_flight;
      --server.in_flight;
    }
  };

  void accept_loop(tcp::acceptor& acceptor, bool tls, bool primary);
  void ensure_tls_context();
  void run_connection(Conn& conn);
  template <class Stream>
  void serve(Stream& stream, Conn& conn);
  template <class Stream>
  bool write_response(Stream& stream, const FakeResponse& res, bool keep_alive, const std::optional<Fault>& fault);
  template <class Stream>
  void serve_websocket(Stream& stream, Conn& conn, const http::request<http::empty_body>& upgrade, FakeRequest req,
                       const WsHandler& handler);
  void stop();
};

namespace {

template <class Stream>
void close_stream(Stream& stream) {
  beast::error_code ec;
  beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ec);
}

// True when the client has closed its side (a read would see the end).
template <class Stream>
bool peer_closed(Stream& stream) {
  int fd = beast::get_lowest_layer(stream).native_handle();
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

template <class Stream>
bool write_raw(Stream& stream, std::string_view data) {
  beast::error_code ec;
  net::write(stream, net::buffer(data.data(), data.size()), ec);
  return !ec;
}

// Writes body bytes at their offsets, applying a truncation or a corrupted
// byte, with the chunk framing of a chunked answer.
template <class Stream>
class BodyWriter {
 public:
  BodyWriter(Stream& stream, bool chunked, std::optional<std::uint64_t> cut, std::optional<std::uint64_t> flip)
      : stream_(stream), chunked_(chunked), cut_(cut), flip_(flip) {}

  // false: stop writing (truncated or the connection broke).
  bool write(std::string piece) {
    if (piece.empty()) return true;
    if (flip_ && *flip_ >= offset_ && *flip_ < offset_ + piece.size()) piece[*flip_ - offset_] ^= 0x01;
    bool truncated = false;
    if (cut_ && offset_ + piece.size() >= *cut_) {
      piece.resize(static_cast<std::size_t>(*cut_ - offset_));
      truncated = true;
    }
    offset_ += piece.size();
    if (!piece.empty()) {
      if (chunked_) {
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
        piece = size_line + piece + "\r\n";
      }
      if (!write_raw(stream_, piece)) return false;
    }
    return !truncated;
  }

  bool finish() { return !chunked_ || write_raw(stream_, "0\r\n\r\n"); }

 private:
  Stream& stream_;
  bool chunked_;
  std::optional<std::uint64_t> cut_;
  std::optional<std::uint64_t> flip_;
  std::uint64_t offset_ = 0;
};

template <class Stream>
class ParserBodyReader final : public FakeBodyReader {
 public:
  ParserBodyReader(Stream& stream, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {}

  bool read(std::string& out) override {
    out.clear();
    while (!failed_ && !parser_.is_done()) {
      parser_.get().body().data = chunk_.data();
      parser_.get().body().size = chunk_.size();
      beast::error_code ec;
      http::read(stream_, buffer_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        return false;
      }
      std::size_t got = chunk_.size() - parser_.get().body().size;
      if (got > 0) {
        out.assign(chunk_.data(), got);
        total_ += got;
        return true;
      }
    }
    return false;
  }
  std::uint64_t bytes_read() const override { return total_; }
  bool complete() const { return !failed_ && parser_.is_done(); }

 private:
  Stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  std::array<char, 65536> chunk_{};
  std::uint64_t total_ = 0;
  bool failed_ = false;
};

// The server's side of one WebSocket. Every operation on the socket runs on
// the connection's own io_context, driven by one thread, so the read loop, the
// automatic pong answers and the handler's writes never race.
template <class Next>
class WsSession final : public FakeWebSocket {
 public:
  WsSession(Next& next, net::io_context& ioc, FakeRequest request, const std::atomic<bool>& stopping)
      : ws_(next), ioc_(ioc), request_(std::move(request)), stopping_(stopping) {}

  ~WsSession() override { finish(); }

  bool accept(const http::request<http::empty_body>& upgrade) {
    beast::error_code ec;
    ws_.accept(upgrade, ec);
    return !ec;
  }

  void start() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      {
        std::lock_guard lock(mutex_);
        pongs_.emplace_back(payload.data(), payload.size());
      }
      cv_.notify_all();
    });
    read_next();
    ioc_.restart();
    work_.emplace(net::make_work_guard(ioc_));
    runner_ = std::thread([this] { ioc_.run(); });
  }

  // Closes (when still open) and stops the io_context's thread.
  void finish() {
    if (!runner_.joinable()) return;
    bool open;
    {
      std::lock_guard lock(mutex_);
      open = !closed_ && !close_sent_;
    }
    if (open) close(1000, {});
    {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::seconds(2), [&] { return reader_done_; })) {
        lock.unlock();
        beast::error_code ec;
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
        lock.lock();
        cv_.wait_for(lock, std::chrono::seconds(2), [&] { return reader_done_; });
      }
    }
    work_.reset();
    ioc_.stop();
    runner_.join();
  }

  const FakeRequest& request() const override { return request_; }

  bool send_text(std::string_view text) override { return write(text, true); }
  bool send_binary(std::string_view data) override { return write(data, false); }

  bool ping(std::string_view payload) override {
    if (payload.size() > 125) return false;
    std::string copy(payload);
    return run([this, copy](auto done) { ws_.async_ping(websocket::ping_data(copy.data(), copy.size()), done); });
  }

  bool close(std::uint16_t code, std::string_view reason) override {
    {
      std::lock_guard lock(mutex_);
      if (close_sent_ || closed_) return false;
      close_sent_ = true;
    }
    websocket::close_reason why;
    why.code = code;
    why.reason.assign(reason.data(), std::min<std::size_t>(reason.size(), why.reason.max_size()));
    return run([this, why](auto done) { ws_.async_close(why, done); });
  }

  std::optional<WsMessage> read(Millis timeout) override {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return !inbox_.empty() || closed_; });
    if (inbox_.empty()) return std::nullopt;
    auto m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }

  std::optional<std::string> wait_pong(Millis timeout) override {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return !pongs_.empty() || closed_; });
    if (pongs_.empty()) return std::nullopt;
    auto p = std::move(pongs_.front());
    pongs_.pop_front();
    return p;
  }

  bool wait_closed(Millis timeout) override {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
  }

  std::optional<std::uint16_t> client_close_code() const override {
    std::lock_guard lock(mutex_);
    return close_code_;
  }

 private:
  void read_next() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      {
        std::lock_guard lock(mutex_);
        if (ec) {
          if (ec == websocket::error::closed) close_code_ = static_cast<std::uint16_t>(ws_.reason().code);
          closed_ = true;
          reader_done_ = true;
        } else {
          inbox_.push_back({ws_.got_text(), beast::buffers_to_string(buffer_.data())});
          buffer_.consume(buffer_.size());
        }
      }
      cv_.notify_all();
      if (!ec) read_next();
    });
  }

  bool write(std::string_view data, bool text) {
    auto copy = std::make_shared<std::string>(data);
    return run([this, copy, text](auto done) {
      ws_.text(text);
      ws_.async_write(net::buffer(*copy), [copy, done](beast::error_code ec, std::size_t) { done(ec, 0); });
    });
  }

  // Starts an operation on the io_context's thread and waits for its end.
  template <class Start>
  bool run(Start start) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
    }
    auto result = std::make_shared<std::promise<beast::error_code>>();
    auto future = result->get_future();
    net::post(ioc_, [start, result]() mutable {
      start([result](beast::error_code ec, auto&&...) { result->set_value(ec); });
    });
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
      if (stopping_.load()) return false;
    return !future.get();
  }

  websocket::stream<Next&> ws_;
  net::io_context& ioc_;
  FakeRequest request_;
  const std::atomic<bool>& stopping_;
  beast::flat_buffer buffer_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::thread runner_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<WsMessage> inbox_;
  std::deque<std::string> pongs_;
  bool closed_ = false;
  bool close_sent_ = false;
  bool reader_done_ = false;
  std::optional<std::uint16_t> close_code_;
};

FakeResponse run_handler(const std::function<FakeResponse()>& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    return FakeResponse::error(500, "internal", std::string("fake handler failed: ") + e.what());
  }
}

}  // namespace

template <class Stream>
bool FakeServer::Impl::write_response(Stream& stream, const FakeResponse& res, bool keep_alive,
                                      const std::optional<Fault>& fault) {
  const bool no_body = (res.status >= 100 && res.status < 200) || res.status == 204 || res.status == 304;
  std::optional<std::uint64_t> length;
  if (!res.stream)
    length = res.body.size();
  else
    length = res.stream_length;

  std::optional<std::uint64_t> cut, flip;
  if (fault && fault->action == Fault::Action::Truncate)
    cut = fault->at ? fault->at : length ? std::optional<std::uint64_t>(*length / 2) : std::nullopt;
  if (fault && fault->action == Fault::Action::Corrupt)
    flip = fault->at ? *fault->at : length ? *length / 2 : 0;
  const bool truncating = fault && fault->action == Fault::Action::Truncate;

  http::response<http::empty_body> head;
  head.version(11);
  head.result(static_cast<unsigned>(res.status));
  for (const auto& h : res.headers) head.insert(h.name, h.value);
  if (!no_body) {
    if (length)
      head.content_length(*length);
    else
      head.chunked(true);
  }
  head.keep_alive(keep_alive && !truncating);
  if (!no_body && !res.stream && !fault) {
    // A whole answer goes out in one write, head and body together, as a
    // server sends one: split, the client's wait woke once for each half.
    http::response<http::string_body> whole(std::move(head.base()), res.body);
    beast::error_code ec;
    http::write(stream, whole, ec);
    return !ec && keep_alive;
  }
  http::response_serializer<http::empty_body> serializer(head);
  beast::error_code ec;
  http::write_header(stream, serializer, ec);
  if (ec) return false;
  if (no_body) return keep_alive;

  BodyWriter<Stream> writer(stream, !length, cut, flip);
  // Truncating a chunked stream without a position keeps its first piece.
  const bool cut_after_first = truncating && !cut;
  if (!res.stream) {
    if (!writer.write(res.body)) return false;
  } else {
    std::string piece;
    for (;;) {
      piece.clear();
      bool more;
      try {
        more = res.stream(piece);
      } catch (const std::exception&) {
        return false;
      }
      if (!more) break;
      // An empty piece is a stream marking time: a peer that left ends it.
      if (piece.empty() && peer_closed(stream)) return false;
      if (!writer.write(std::move(piece))) return false;
      if (cut_after_first) return false;
      if (stopping.load()) return false;
    }
  }
  if (truncating) return false;
  if (!writer.finish()) return false;
  return keep_alive;
}

template <class Stream>
void FakeServer::Impl::serve_websocket(Stream& stream, Conn& conn, const http::request<http::empty_body>& upgrade,
                                       FakeRequest req, const WsHandler& handler) {
  WsSession<Stream> session(stream, conn.ioc, std::move(req), stopping);
  if (!session.accept(upgrade)) return;
  session.start();
  try {
    handler(session);
  } catch (const std::exception&) {
    // A failed script just ends the socket.
  }
  session.finish();
}

template <class Stream>
void FakeServer::Impl::serve(Stream& stream, Conn& conn) {
  beast::flat_buffer buffer;
  for (;;) {
    if (stopping.load()) return;
    http::request_parser<http::empty_body> header_parser;
    header_parser.header_limit(64 * 1024);
    header_parser.body_limit(boost::none);
    beast::error_code ec;
    conn.waiting_since = now_ms();
    http::read_header(stream, buffer, header_parser, ec);
    conn.waiting_since = 0;
    if (ec) return;

    const auto& head = header_parser.get();
    FakeRequest req;
    req.peer = conn.peer;
    req.local_port = conn.local_port;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    auto qmark = req.target.find('?');
    req.path = req.target.substr(0, qmark);
    if (qmark != std::string::npos) req.query = req.target.substr(qmark + 1);
    for (const auto& field : head) req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    const bool keep_alive = head.keep_alive();
    const bool upgrade = websocket::is_upgrade(head);
    const bool expect_continue = base::ascii_iequals(head[http::field::expect], "100-continue");

    Selection sel = select(req.method, req.path, upgrade);
    req.raw_params = sel.raw_params;
    for (const auto& [k, v] : sel.raw_params) req.params[k] = base::percent_decode(v);
    std::optional<Fault> fault = pick_fault(req.method, req.path);
    InFlight guard(*this, sel.route.get());

    const bool answers_instead = fault && (fault->action == Fault::Action::Answer || fault->action == Fault::Action::Close ||
                                           fault->action == Fault::Action::Respond);
    const bool streaming = sel.route && sel.route->streaming && !answers_instead;
    const bool websocket_route = sel.route && sel.route->ws;

    if (expect_continue && !websocket_route && !write_raw(stream, "HTTP/1.1 100 Continue\r\n\r\n")) return;

    if (websocket_route) {
      record(req);
      if (!delay_and_hold(fault)) return;
      if (fault && fault->action == Fault::Action::Answer) {
        FakeResponse res;
        res.status = fault->status;
        res.headers = fault->headers;
        res.body = fault->body;
        res.stream = fault->stream;
        write_response(stream, res, false, std::nullopt);
        return close_stream(stream);
      }
      if (fault && fault->action != Fault::Action::None) return close_stream(stream);
      if (sel.route->ws_check) {
        std::optional<FakeResponse> refused;
        try {
          refused = sel.route->ws_check(req);
        } catch (const std::exception& e) {
          refused = FakeResponse::error(500, "internal", e.what());
        }
        if (refused) {
          write_response(stream, *refused, false, std::nullopt);
          return close_stream(stream);
        }
      }
      serve_websocket(stream, conn, header_parser.get(), std::move(req), sel.route->ws);
      return;
    }

    FakeResponse response;
    bool have_response = false;
    bool keep = keep_alive;
    if (streaming) {
      http::request_parser<http::buffer_body> body_parser(std::move(header_parser));
      ParserBodyReader<Stream> reader(stream, buffer, body_parser);
      if (!delay_and_hold(fault)) return;
      const auto& handler = sel.route->streaming;
      response = run_handler([&] { return handler(req, reader); });
      // Whatever the handler left unread is drained so the connection can go on.
      std::string rest;
      while (reader.read(rest)) {
      }
      req.body_size = reader.bytes_read();
      record(req);
      if (!reader.complete()) return close_stream(stream);
      have_response = true;
    } else {
      http::request_parser<http::string_body> body_parser(std::move(header_parser));
      body_parser.body_limit(boost::none);
      http::read(stream, buffer, body_parser, ec);
      if (ec) return;
      req.body = std::move(body_parser.get().body());
      req.body_size = req.body.size();
      record(req);
      if (!delay_and_hold(fault, [&] { return write_raw(stream, "HTTP/1.1 102 Processing\r\n\r\n"); })) return;
    }

    if (fault && fault->action == Fault::Action::Close) return close_stream(stream);
    if (fault && fault->action == Fault::Action::Answer) {
      response = FakeResponse();
      response.status = fault->status;
      response.headers = fault->headers;
      response.body = fault->body;
      response.stream = fault->stream;
    } else if (fault && fault->action == Fault::Action::Respond && fault->respond) {
      response = run_handler([&] { return fault->respond(req); });
    } else if (!have_response) {
      if (sel.route) {
        const auto& handler = sel.route->handler;
        response = run_handler([&] { return handler(req); });
      } else if (sel.status == 405) {
        response = FakeResponse::error(405, "bad_request", "method not allowed here");
      } else {
        response = FakeResponse::error(404, "not_found", "no route for " + req.method + " " + req.path);
      }
    }
    if (fault && fault->action == Fault::Action::ApplyThenDrop) return close_stream(stream);
    if (fault && fault->action == Fault::Action::Transform && fault->transform && !response.stream) {
      try {
        response.body = fault->transform(std::move(response.body));
      } catch (const std::exception& e) {
        response = FakeResponse::error(500, "internal", e.what());
      }
    }
    if (fault && fault->trickle_every.count() > 0 && !streaming && !response.stream)
      response = trickled(std::move(response), fault->trickle_every, fault->trickle_spaces);
    if (!write_response(stream, response, keep, fault)) return close_stream(stream);
  }
}

void FakeServer::Impl::run_connection(Conn& conn) {
  try {
    if (conn.tls) {
      ssl::stream<tcp::socket> stream(std::move(conn.socket), *ssl_ctx);
      beast::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) serve(stream, conn);
    } else {
      serve(conn.socket, conn);
    }
  } catch (const std::exception&) {
    // A broken connection ends only itself.
  }
  beast::error_code ec;
  conn.socket.close(ec);
  conn.release();
}

void FakeServer::Impl::accept_loop(tcp::acceptor& acceptor, bool tls, bool primary) {
  for (;;) {
    auto conn = std::make_shared<Conn>();
    beast::error_code ec;
    acceptor.accept(conn->socket, ec);
    if (stopping.load()) return;
    if (ec) {
      std::this_thread::sleep_for(Millis(5));
      continue;
    }
    if (primary && refuse_primary.load()) {
      conn->socket.close(ec);
      continue;
    }
    conn->tls = tls;
    if (auto remote = conn->socket.remote_endpoint(ec); !ec) conn->peer = remote.address().to_string();
    if (auto local = conn->socket.local_endpoint(ec); !ec) conn->local_port = local.port();
    // Heads and bodies go out in separate writes: no Nagle delay between them.
    conn->socket.set_option(tcp::no_delay(true), ec);
    conn->fd = ::dup(conn->socket.native_handle());
    ++accepted;
    std::lock_guard lock(conns_mutex);
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done.load()) {
        (*it)->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    conns.push_back(conn);
    Conn* raw = conn.get();
    conn->thread = std::thread([this, raw] {
      run_connection(*raw);
      raw->done = true;
    });
  }
}

void FakeServer::Impl::stop() {
  {
    std::lock_guard lock(stop_mutex);
    if (stopped) return;
    stopped = true;
    stopping = true;
  }
  stop_cv.notify_all();
  ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  if (accept_thread.joinable()) accept_thread.join();
  {
    std::lock_guard lock(listeners_mutex);
    for (auto& l : listeners) {
      ::shutdown(l.acceptor.native_handle(), SHUT_RDWR);
      if (l.thread.joinable()) l.thread.join();
      beast::error_code lec;
      l.acceptor.close(lec);
    }
  }
  if (idle_thread.joinable()) idle_thread.join();
  beast::error_code ec;
  acceptor.close(ec);
  std::list<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lock(conns_mutex);
    all.swap(conns);
  }
  for (auto& c : all) c->shutdown();
  for (auto& c : all)
    if (c->thread.joinable()) c->thread.join();
}

FakeServer::FakeServer(FakeServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->idle_ms = options.idle_close.count();
  if (options.tls) impl_->ensure_tls_context();
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(net::socket_base::max_listen_connections);
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(impl_->acceptor, impl_->options.tls, true); });
  impl_->idle_thread = std::thread([this] { impl_->idle_loop(); });
}

void FakeServer::Impl::ensure_tls_context() {
  if (ssl_ctx) return;
  auto cert = make_self_signed_certificate();
  cert_pem = cert.certificate_pem;
  ssl_ctx.emplace(ssl::context::tls_server);
  ssl_ctx->use_certificate_chain(net::buffer(cert.certificate_pem));
  ssl_ctx->use_private_key(net::buffer(cert.private_key_pem), ssl::context::pem);
}

FakeServer::~FakeServer() { impl_->stop(); }

std::uint16_t FakeServer::listen_also(const std::string& address, std::uint16_t port, bool tls) {
  std::lock_guard lock(impl_->listeners_mutex);
  if (impl_->stopping.load()) throw std::runtime_error("the fake server has stopped");
  if (tls) impl_->ensure_tls_context();
  auto& l = impl_->listeners.emplace_back(impl_->accept_ioc, tls);
  try {
    tcp::endpoint endpoint(net::ip::make_address(address), port);
    l.acceptor.open(endpoint.protocol());
    l.acceptor.set_option(net::socket_base::reuse_address(true));
    l.acceptor.bind(endpoint);
    l.acceptor.listen(net::socket_base::max_listen_connections);
  } catch (const std::exception& e) {
    impl_->listeners.pop_back();
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + e.what());
  }
  const std::uint16_t bound = l.acceptor.local_endpoint().port();
  l.thread = std::thread([this, &l] { impl_->accept_loop(l.acceptor, l.tls, false); });
  return bound;
}

void FakeServer::refuse_on_primary(bool refuse) { impl_->refuse_primary = refuse; }

void FakeServer::stop() { impl_->stop(); }

std::string FakeServer::base_url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::uint16_t FakeServer::port() const { return impl_->port; }
bool FakeServer::tls() const { return impl_->options.tls; }
std::string FakeServer::certificate_pem() const { return impl_->cert_pem; }

namespace {
FakeServer::RouteId add_route(std::vector<std::shared_ptr<Route>>& routes, std::string method, std::string pattern,
                              Handler handler, StreamingHandler streaming, WsHandler ws) {
  auto r = std::make_shared<Route>();
  r->id = routes.size() + 1;
  r->method = std::move(method);
  r->pattern = Pattern::parse(pattern);
  r->handler = std::move(handler);
  r->streaming = std::move(streaming);
  r->ws = std::move(ws);
  routes.push_back(r);
  return r->id;
}
}  // namespace

FakeServer::RouteId FakeServer::route(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(impl_->routes_mutex);
  return add_route(impl_->routes, std::move(method), std::move(pattern), std::move(handler), {}, {});
}

FakeServer::RouteId FakeServer::route_streaming(std::string method, std::string pattern, StreamingHandler handler) {
  std::lock_guard lock(impl_->routes_mutex);
  return add_route(impl_->routes, std::move(method), std::move(pattern), {}, std::move(handler), {});
}

FakeServer::RouteId FakeServer::ws_route(std::string pattern, WsHandler handler, WsCheck check) {
  std::lock_guard lock(impl_->routes_mutex);
  auto id = add_route(impl_->routes, "GET", std::move(pattern), {}, {}, std::move(handler));
  impl_->routes.back()->ws_check = std::move(check);
  return id;
}

void FakeServer::set_idle_close(Millis idle) { impl_->idle_ms = idle.count(); }

RouteStats FakeServer::route_stats(RouteId id) const {
  std::lock_guard lock(impl_->routes_mutex);
  if (id == 0 || id > impl_->routes.size()) return {};
  const auto& r = *impl_->routes[id - 1];
  return {r.requests.load(), r.in_flight.load(), r.peak.load()};
}

FakeServer::FaultId FakeServer::add_fault(std::string method, std::string pattern, Fault fault, int nth) {
  std::lock_guard lock(impl_->routes_mutex);
  FaultRule rule;
  rule.id = impl_->next_fault_id++;
  rule.method = std::move(method);
  rule.pattern = Pattern::parse(pattern);
  rule.fault = std::move(fault);
  rule.nth = nth;
  impl_->faults.push_back(std::move(rule));
  return impl_->faults.back().id;
}

void FakeServer::remove_fault(FaultId id) {
  std::lock_guard lock(impl_->routes_mutex);
  std::erase_if(impl_->faults, [&](const FaultRule& r) { return r.id == id; });
}

void FakeServer::clear_faults() {
  std::lock_guard lock(impl_->routes_mutex);
  impl_->faults.clear();
}

std::optional<std::uint64_t> FakeServer::fault_matches(FaultId id) const {
  std::lock_guard lock(impl_->routes_mutex);
  for (const auto& rule : impl_->faults)
    if (rule.id == id) return static_cast<std::uint64_t>(rule.seen);
  return std::nullopt;
}

std::vector<LoggedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->log_mutex);
  return impl_->log;
}

std::vector<LoggedRequest> FakeServer::requests(std::string_view method, std::string_view pattern) const {
  auto p = Pattern::parse(pattern);
  std::vector<LoggedRequest> out;
  std::lock_guard lock(impl_->log_mutex);
  for (const auto& r : impl_->log) {
    std::string_view target = r.target;
    if (method_matches(method, r.method) && p.match(target.substr(0, target.find('?')), nullptr)) out.push_back(r);
  }
  return out;
}

std::size_t FakeServer::request_count() const {
  std::lock_guard lock(impl_->log_mutex);
  return impl_->log.size();
}

bool FakeServer::wait_for_requests(std::string_view method, std::string_view pattern, std::size_t count,
                                   Millis timeout) const {
  auto p = Pattern::parse(pattern);
  std::unique_lock lock(impl_->log_mutex);
  return impl_->log_cv.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : impl_->log) {
      std::string_view target = r.target;
      if (method_matches(method, r.method) && p.match(target.substr(0, target.find('?')), nullptr)) ++n;
    }
    return n >= count;
  });
}

void FakeServer::clear_requests() {
  std::lock_guard lock(impl_->log_mutex);
  impl_->log.clear();
}

std::uint64_t FakeServer::in_flight() const { return impl_->in_flight.load(); }
std::uint64_t FakeServer::peak_in_flight() const { return impl_->peak.load(); }
void FakeServer::reset_peak() { impl_->peak.store(impl_->in_flight.load()); }

std::uint64_t FakeServer::connection_count() const { return impl_->accepted.load(); }

bool FakeServer::sleep_for(Millis duration) const { return impl_->sleep_for(duration); }

std::uint64_t FakeServer::held() const {
  std::lock_guard lock(impl_->stop_mutex);
  return impl_->held;
}

std::uint64_t FakeServer::release_held() {
  std::uint64_t n = 0;
  {
    std::lock_guard lock(impl_->stop_mutex);
    n = impl_->held;
    ++impl_->releases;
  }
  impl_->stop_cv.notify_all();
  return n;
}
bool FakeServer::stopping() const { return impl_->stopping.load(); }

}  // namespace tarnelo::testing
