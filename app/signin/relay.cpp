#include "app/signin/relay.hpp"

#include "app/signin/callback.hpp"
#include "base/codec.hpp"
#include "base/log.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace tarnelo::app::signin {

namespace net = boost::asio;
namespace ws = platform::websocket;

namespace {

constexpr std::string_view kRelayLog = "signin";
// How long an old loopback listener may take to give its port back.
constexpr Millis kListenerRelease{5'000};
// How long the close frame may take to go out; the peer's answer to it is
// not waited for.
constexpr auto kCloseGrace = std::chrono::seconds(1);

using ReplySlot = std::shared_ptr<platform::runtime::OneShot<nlohmann::json>::Sender>;

// Lets senders on other threads post a wake-up into the relay's context for
// as long as it runs, and not a moment longer.
struct Wake {
  std::mutex m;
  net::io_context* ioc = nullptr;
  std::function<void()> pump;

  void post() {
    std::lock_guard l(m);
    if (ioc) net::post(*ioc, pump);
  }
  void detach() {
    std::lock_guard l(m);
    ioc = nullptr;
  }
};

std::optional<std::int64_t> exit_code(const nlohmann::json& frame) {
  auto it = frame.find("code");
  if (it == frame.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return std::nullopt;
}

class Relay {
 public:
  explicit Relay(RelayStart start)
      : id_(std::move(start.session)),
        socket_(std::move(start.socket)),
        channel_(std::move(start.channel)),
        sink_(std::move(start.sink)),
        tasks_(start.tasks),
        timing_(start.timing),
        sessions_(std::move(start.sessions)),
        work_(net::make_work_guard(socket_->context())) {}

  void run(std::stop_token stop) {
    auto& ioc = socket_->context();
    wake_ = std::make_shared<Wake>();
    wake_->ioc = &ioc;
    wake_->pump = [this] { pump(); };
    // Senders wake the channel's listener; a small bridge turns each wake-up
    // into a pump on this context, never touching the socket itself.
    auto notify = std::make_shared<platform::runtime::Notify>();
    channel_->set_listener(notify);
    std::jthread bridge([notify, wake = wake_](std::stop_token st) {
      while (notify->wait(st)) wake->post();
    });
    std::stop_callback on_stop(stop, [wake = wake_] {
      std::lock_guard l(wake->m);
      if (wake->ioc) net::post(*wake->ioc, [ioc = wake->ioc] { ioc->stop(); });
    });
    read();
    pump();
    ioc.restart();
    ioc.run();
    end();
    bridge.request_stop();
  }

 private:
  void emit(nlohmann::json event) {
    event["type"] = "signin";
    event["session"] = id_;
    if (sink_) sink_(event);
  }

  void read() {
    socket_->async_read([this](ws::ReadResult r) {
      if (ended_) return;
      if (!r.data) return end();
      if (r.kind == ws::FrameKind::Binary) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(r.data->data());
        emit({{"kind", "output"}, {"dataBase64", base::base64_encode({bytes, r.data->size()})}});
      } else {
        on_text(*r.data);
      }
      if (!ended_) read();
    });
  }

  void on_text(const std::string& text) {
    auto frame = nlohmann::json::parse(text, nullptr, false);
    if (frame.is_discarded() || !frame.is_object()) return;
    auto type = frame.find("type");
    if (type == frame.end() || !type->is_string()) return;
    const auto& kind = type->get_ref<const std::string&>();
    if (kind == "url") {
      auto url = frame.find("url");
      if (url == frame.end() || !url->is_string()) return;
      const auto& address = url->get_ref<const std::string&>();
      // The previous one stops, and lets its port go before a new address
      // with the same redirect port binds it.
      if (listener_) (void)listener_->stop_and_release(kListenerRelease);
      listener_.reset();
      bool listening = false;
      if (auto port = find_redirect_uri(address); port && tasks_ && timing_) {
        listener_ = CallbackListener::start(*port, find_state(address), id_, channel_, sink_, *tasks_, *timing_);
        listening = listener_ != nullptr;
      }
      emit({{"kind", "url"}, {"url", address}, {"listening", listening}});
    } else if (kind == "exit") {
      exit_code_ = exit_code(frame);
    } else if (kind == "callbackResult") {
      if (pending_.empty()) return;
      ReplySlot slot = std::move(pending_.front());
      pending_.pop_front();
      slot->send(std::move(frame));  // a requester that gave up just drops it
    }
  }

  // Takes the next pane message when no send is under way.
  void pump() {
    if (ended_ || busy_) return;
    auto message = channel_->try_recv();
    if (!message) return;
    busy_ = true;
    std::visit([this](auto& m) { handle(m); }, *message);
  }

  void sent() {
    busy_ = false;
    pump();
  }

  void handle(PaneInput& m) {
    std::string bytes(m.bytes.begin(), m.bytes.end());
    socket_->async_write(ws::FrameKind::Binary, std::move(bytes), [this](bool ok) {
      if (!ok) return end();
      sent();
    });
  }
  void handle(PaneResize& m) {
    socket_->async_write(ws::FrameKind::Text, resize_frame(m.cols, m.rows), [this](bool) { sent(); });
  }
  void handle(PaneCode& m) {
    std::string frame = nlohmann::json{{"code", m.code}, {"type", "code"}}.dump();
    socket_->async_write(ws::FrameKind::Text, std::move(frame), [this](bool) { sent(); });
  }
  void handle(PaneCallback& m) {
    std::string frame = nlohmann::json{{"query", m.query}, {"type", "callback"}}.dump();
    socket_->async_write(ws::FrameKind::Text, std::move(frame), [this, slot = std::move(m.reply)](bool ok) mutable {
      // Unsent: the slot is dropped here, so its requester learns at once.
      if (ok) pending_.push_back(std::move(slot));
      slot.reset();
      sent();
    });
  }
  // The session ends at once; the close frame then gets a short while to go
  // out, and the connection closes without waiting for the peer's answer.
  void handle(PaneClose&) {
    end_session();
    close_timer_.emplace(socket_->context());
    close_timer_->expires_after(kCloseGrace);
    close_timer_->async_wait([this](boost::system::error_code ec) {
      if (!ec) close_socket();
    });
    socket_->async_close([this](bool) { close_socket(); });
  }

  void end() {
    end_session();
    close_socket();
  }

  void end_session() {
    if (ended_) return;
    ended_ = true;
    listener_.reset();
    if (sessions_) signin_session_remove(*sessions_, id_);
    nlohmann::json code = exit_code_ ? nlohmann::json(*exit_code_) : nlohmann::json();
    emit({{"kind", "exit"}, {"code", code}});
    pending_.clear();
    channel_->close();
    // Messages that came after the end are let go, reply slots included.
    while (channel_->try_recv()) {
    }
    log::debug(kRelayLog, "sign-in session ended", {{"session", id_}});
  }

  // No further frame either way, after a close frame or without one.
  void close_socket() {
    if (socket_closed_) return;
    socket_closed_ = true;
    if (close_timer_) close_timer_->cancel();
    socket_->close_now();
    if (wake_) wake_->detach();
    work_.reset();
    socket_->context().stop();
  }

  std::string id_;
  std::unique_ptr<ws::Socket> socket_;
  std::shared_ptr<SessionChannel> channel_;
  contracts::EventSink sink_;
  platform::runtime::TaskGroup* tasks_;
  const SigninTiming* timing_;
  std::shared_ptr<SessionRegistry> sessions_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::shared_ptr<Wake> wake_;
  std::shared_ptr<CallbackListener> listener_;
  std::optional<net::steady_timer> close_timer_;
  std::optional<std::int64_t> exit_code_;
  std::deque<ReplySlot> pending_;
  bool busy_ = false;
  bool ended_ = false;
  bool socket_closed_ = false;
};

}  // namespace

void signin_session_task(RelayStart start, std::stop_token stop) {
  Relay relay(std::move(start));
  relay.run(std::move(stop));
}

}  // namespace tarnelo::app::signin
