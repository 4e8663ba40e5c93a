#include "app/signin/callback.hpp"

#include "base/codec.hpp"
#include "base/percent.hpp"
#include "base/unicode.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarnelo::app::signin {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// --- addresses --------------------------------------------------------------

namespace {

// '+' is a blank; a '%' without two hex digits, or bytes that are not UTF-8,
// give nothing.
std::optional<std::string> form_decode(std::string_view text) {
  auto out = base::percent_decode_strict(text, base::Plus::Blank);
  if (!out || !base::is_valid_utf8(*out)) return std::nullopt;
  return out;
}

// The raw value of the first piece "name=…" of the address's query (after
// the first '?', before any '#').
std::optional<std::string_view> first_query_piece(std::string_view address, std::string_view name) {
  auto q = address.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = address.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  std::string prefix = std::string(name) + "=";
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (piece.substr(0, prefix.size()) == prefix) return piece.substr(prefix.size());
    if (amp == std::string_view::npos) return std::nullopt;
    query = query.substr(amp + 1);
  }
}

}  // namespace

std::optional<std::uint16_t> find_redirect_uri(std::string_view address) {
  auto raw = first_query_piece(address, "redirect_uri");
  if (!raw) return std::nullopt;
  auto decoded = form_decode(*raw);
  if (!decoded) return std::nullopt;
  std::string_view rest = *decoded;
  bool known = false;
  for (std::string_view prefix : {"http://localhost:", "http://127.0.0.1:"}) {
    if (rest.substr(0, prefix.size()) == prefix) {
      rest.remove_prefix(prefix.size());
      known = true;
      break;
    }
  }
  if (!known) return std::nullopt;
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || rest.substr(slash + 1) != "callback") return std::nullopt;
  std::string_view digits = rest.substr(0, slash);
  if (digits.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  if (port == 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::optional<std::string> find_state(std::string_view address) {
  auto raw = first_query_piece(address, "state");
  if (!raw) return std::nullopt;
  return form_decode(*raw);
}

// --- the answer ---------------------------------------------------------------

std::optional<std::uint64_t> reply_status(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("status");
  if (it == reply.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  std::int64_t value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

bool reply_ok(const nlohmann::json& reply) {
  auto status = reply_status(reply);
  return status && *status >= 200 && *status <= 399;
}

namespace {

std::optional<std::string> text_member(const nlohmann::json& reply, const char* name) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(name);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The first n Unicode scalar values.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < text.size(); ++k) base::utf8_next(text, pos);
  return std::string(text.substr(0, pos));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::pair<std::uint16_t, std::string> signin_page_html(const nlohmann::json& reply) {
  const bool ok = reply_ok(reply);
  std::string title, message;
  if (ok) {
    title = "Signed in";
    message = "Signed in \xE2\x80\x94 you can go back to Tarnelo.";
  } else {
    title = "Sign-in failed";
    std::string reason;
    if (auto error = text_member(reply, "error"))
      reason = *error;
    else if (auto body = text_member(reply, "body"))
      reason = first_chars(*body, 500);
    std::string trimmed(base::trim_unicode(reason));
    message = "Claude Code did not accept the sign-in" + (trimmed.empty() ? std::string() : ": " + trimmed) +
              ". Go back to Tarnelo and try again, or paste the code there.";
  }
  replace_all(message, "&", "&amp;");
  replace_all(message, "<", "&lt;");
  replace_all(message, ">", "&gt;");
  replace_all(message, "\"", "&quot;");
  std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
                     "</title><meta name=\"viewport\" content=\"width=device-width\"></head><body "
                     "style=\"font:16px system-ui,sans-serif;max-width:32rem;margin:4rem auto;padding:0 1rem\"><h1>" +
                     title + "</h1><p>" + message + "</p></body></html>";
  return {ok ? std::uint16_t{200} : std::uint16_t{502}, std::move(page)};
}

std::string http_answer(std::uint16_t status, std::string_view reason, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: text/html; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

// --- the listener -------------------------------------------------------------

namespace {

// What the head's first line asks for.
enum class Verdict { Drop, NotFound, Callback };

struct Parsed {
  Verdict verdict = Verdict::Drop;
  std::string query;
};

Parsed parse_head(std::string_view buffer, const std::optional<std::string>& state) {
  Parsed out;
  if (!base::is_valid_utf8(buffer)) return out;
  std::string_view line = buffer.substr(0, buffer.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto space = line.find(' ');
  if (space == std::string_view::npos) return out;
  std::string_view method = line.substr(0, space);
  std::string_view rest = line.substr(space + 1);
  std::string_view target = rest.substr(0, rest.find(' '));
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  out.verdict = Verdict::NotFound;
  if (method != "GET" || path != "/callback" || query.empty()) return out;
  if (state) {
    std::string address = "?" + std::string(query);
    if (find_state(address) != state) return out;
  }
  out.verdict = Verdict::Callback;
  out.query = std::string(query);
  return out;
}

}  // namespace

struct CallbackListener::Impl : std::enable_shared_from_this<CallbackListener::Impl> {
  struct Conn {
    explicit Conn(tcp::socket s, net::io_context& ioc) : socket(std::move(s)), deadline(ioc) {}
    tcp::socket socket;
    net::steady_timer deadline;
    std::string head;
    std::array<char, kReadPiece> piece{};
    std::string answer;
    bool closed = false;
  };
  using ConnIt = std::list<std::shared_ptr<Conn>>::iterator;

  const SigninTiming* timing = nullptr;

  net::io_context ioc;
  tcp::acceptor v4{ioc};
  tcp::acceptor v6{ioc};
  bool has_v6 = false;
  std::optional<std::string> state;
  std::string session;
  std::shared_ptr<SessionChannel> channel;
  contracts::EventSink sink;
  std::atomic<bool> answered_once{false};
  std::atomic<bool> stopping{false};
  std::list<std::shared_ptr<Conn>> conns;  // on the io_context's thread only
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> peak{0};
  // Set once both listening sockets are closed, so a caller can bind the port anew.
  std::mutex released_m;
  std::condition_variable released_cv;
  bool released = false;
  // The first valid callback waits for the relay on a thread of its own: the
  // channel and the reply slot block, and there is only one per listener.
  std::jthread handover;

  void run(std::stop_token stop) {
    std::stop_callback on_stop(stop, [this] { request_stop(); });
    accept(v4);
    if (has_v6) accept(v6);
    if (!stopping.load()) ioc.run();
    if (handover.joinable()) {
      handover.request_stop();
      handover.join();
    }
    // The listening sockets close first, so their pending accepts complete
    // (aborted); then every handler the stopped context still holds runs and
    // lets go of its connection and of this listener. A handler that stops
    // the context (the stop posted before the loop ran) ends one poll early,
    // so polling goes on until a round runs nothing.
    close_acceptors();
    do {
      ioc.restart();
    } while (ioc.poll() > 0);
  }

  void close_acceptors() {
    error_code ec;
    v4.close(ec);
    v6.close(ec);
    {
      std::lock_guard l(released_m);
      released = true;
    }
    released_cv.notify_all();
  }

  bool wait_released(Millis limit) {
    std::unique_lock l(released_m);
    return released_cv.wait_for(l, limit, [&] { return released; });
  }

  void request_stop() {
    if (stopping.exchange(true)) return;
    net::post(ioc, [self = shared_from_this()] { self->stop_here(); });
  }

  // On the io_context's thread: the sockets close now, so a browser that
  // comes after this finds no listener.
  void stop_here() {
    stopping = true;
    close_acceptors();
    for (auto& c : conns) close(*c);
    conns.clear();
    if (handover.joinable()) handover.request_stop();
    ioc.stop();
  }

  void accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([this, &acceptor, self = shared_from_this()](error_code ec, tcp::socket socket) {
      if (stopping.load()) return;
      if (!ec) {
        if (open.load() >= kMaxConnections) {
          // Full: closed at once, so a flood cannot hold descriptors.
          error_code ignored;
          socket.close(ignored);
        } else {
          serve(std::move(socket));
        }
      }
      if (acceptor.is_open()) accept(acceptor);
    });
  }

  void serve(tcp::socket socket) {
    auto conn = std::make_shared<Conn>(std::move(socket), ioc);
    conns.push_front(conn);
    auto it = conns.begin();
    std::size_t now = ++open;
    std::size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    conn->deadline.expires_after(timing->head_deadline);
    conn->deadline.async_wait([this, conn, it](error_code ec) {
      if (!ec) finish(conn, it);
    });
    read(conn, it);
  }

  void read(const std::shared_ptr<Conn>& conn, ConnIt it) {
    conn->socket.async_read_some(net::buffer(conn->piece), [this, conn, it](error_code ec, std::size_t n) {
      if (conn->closed) return;
      if (ec || n == 0) return finish(conn, it);
      conn->head.append(conn->piece.data(), n);
      if (conn->head.size() >= 4 && conn->head.find("\r\n\r\n") != std::string::npos) return answer(conn, it);
      if (conn->head.size() > kMaxHead) return finish(conn, it);
      read(conn, it);
    });
  }

  void answer(const std::shared_ptr<Conn>& conn, ConnIt it) {
    conn->deadline.cancel();
    Parsed p = parse_head(conn->head, state);
    conn->head.clear();
    if (p.verdict == Verdict::Drop) return finish(conn, it);
    if (p.verdict == Verdict::NotFound) return write(conn, it, http_answer(404, "Not Found", "Not found"), false, {});
    if (answered_once.exchange(true)) {
      auto [status, page] = signin_page_html({{"error", "this sign-in already came back once"}});
      (void)status;
      return write(conn, it, http_answer(409, "Conflict", page), false, {});
    }
    hand_over(conn, it, std::move(p.query));
  }

  void hand_over(const std::shared_ptr<Conn>& conn, ConnIt it, std::string query) {
    handover = std::jthread([this, conn, it, query = std::move(query), self = shared_from_this()](std::stop_token st) {
      nlohmann::json reply;
      auto [sender, receiver] = platform::runtime::OneShot<nlohmann::json>::make();
      auto slot = std::make_shared<platform::runtime::OneShot<nlohmann::json>::Sender>(std::move(sender));
      if (!channel->send(PaneCallback{std::move(query), std::move(slot)}, st)) {
        if (st.stop_requested()) return;
        reply = {{"error", "the sign-in pane has closed"}};
      } else {
        auto got = receiver.recv(st, timing->reply_deadline);
        if (st.stop_requested()) return;
        reply = got ? std::move(*got) : nlohmann::json{{"error", "Claude Code did not answer in time"}};
      }
      net::post(ioc, [this, conn, it, reply = std::move(reply)] {
        if (conn->closed) return;
        auto [status, page] = signin_page_html(reply);
        nlohmann::json event = {{"type", "signin"}, {"session", session}, {"kind", "callback"}, {"ok", reply_ok(reply)}};
        if (auto s = reply_status(reply)) event["status"] = *s;
        write(conn, it, http_answer(status, status == 200 ? "OK" : "Bad Gateway", page), true, std::move(event));
      });
    });
  }

  // Writes the answer, shuts the sending side, and lets the peer's last
  // bytes drain briefly so the close does not reset the answer away.
  void write(const std::shared_ptr<Conn>& conn, ConnIt it, std::string bytes, bool first, nlohmann::json event) {
    conn->answer = std::move(bytes);
    net::async_write(conn->socket, net::buffer(conn->answer),
                     [this, conn, it, first, event = std::move(event)](error_code, std::size_t) {
                       if (conn->closed) return;
                       error_code ignored;
                       conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
                       if (first) {
                         // No browser gets in after this answer, event or not.
                         close_acceptors();
                         if (sink) sink(event);
                         stop_here();
                         return;
                       }
                       conn->deadline.expires_after(std::chrono::seconds(1));
                       conn->deadline.async_wait([this, conn, it](error_code ec) {
                         if (!ec) finish(conn, it);
                       });
                       drain(conn, it);
                     });
  }

  void drain(const std::shared_ptr<Conn>& conn, ConnIt it) {
    conn->socket.async_read_some(net::buffer(conn->piece), [this, conn, it](error_code ec, std::size_t) {
      if (conn->closed) return;
      if (ec) return finish(conn, it);
      drain(conn, it);
    });
  }

  void close(Conn& conn) {
    if (conn.closed) return;
    conn.closed = true;
    error_code ignored;
    conn.deadline.cancel();
    conn.socket.close(ignored);
    --open;
  }

  void finish(const std::shared_ptr<Conn>& conn, ConnIt it) {
    if (conn->closed) return;
    close(*conn);
    conns.erase(it);
  }
};

std::shared_ptr<CallbackListener> CallbackListener::start(std::uint16_t port, std::optional<std::string> state,
                                                          std::string session, std::shared_ptr<SessionChannel> channel,
                                                          contracts::EventSink sink,
                                                          platform::runtime::TaskGroup& tasks,
                                                          const SigninTiming& timing) {
  auto impl = std::make_shared<Impl>();
  impl->timing = &timing;
  auto bind = [&](tcp::acceptor& acceptor, const char* address) {
    error_code ec;
    tcp::endpoint endpoint(net::ip::make_address(address), port);
    acceptor.open(endpoint.protocol(), ec);
    // Neither SO_REUSEADDR nor SO_REUSEPORT: another program on the port
    // keeps it, and this listener does not start.
    if (!ec && endpoint.address().is_v6()) acceptor.set_option(net::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
    }
    return !ec;
  };
  if (!bind(impl->v4, "127.0.0.1")) return nullptr;
  impl->has_v6 = bind(impl->v6, "::1");
  impl->state = std::move(state);
  impl->session = std::move(session);
  impl->channel = std::move(channel);
  impl->sink = std::move(sink);
  try {
    tasks.spawn([impl](std::stop_token stop) { impl->run(stop); });
  } catch (const std::system_error&) {
    // No thread to serve it: the port goes back at once.
    impl->close_acceptors();
    return nullptr;
  }
  return std::make_shared<CallbackListener>(impl);
}

CallbackListener::CallbackListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
CallbackListener::~CallbackListener() { stop(); }
void CallbackListener::stop() { impl_->request_stop(); }
bool CallbackListener::stop_and_release(Millis limit) {
  impl_->request_stop();
  return impl_->wait_released(limit);
}
bool CallbackListener::stopped() const { return impl_->stopping.load(); }
bool CallbackListener::serves_ipv6() const { return impl_->has_v6; }
std::size_t CallbackListener::open_connections() const { return impl_->open.load(); }
std::size_t CallbackListener::peak_connections() const { return impl_->peak.load(); }

}  // namespace tarnelo::app::signin
