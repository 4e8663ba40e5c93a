/*
 * Fetches a web address on a worker thread and hands the body over through a bounded queue.
 * web_get checks the address, starts the worker and waits until it reports a response head or ends
 * without one; read_body_limited then drains the queue while the worker fills it. Both threads
 * share one Stream, guarded by its mutex, and a single condition variable wakes either of them.
 * Dropping or replacing a WebResponse stops the transfer and joins the worker.
 */
#include "http/web_get.hpp"

#include "http/status.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace tarnelo::platform::http {

namespace {

// Frames waiting for the reader: enough to keep the transfer moving, little
// enough that a stopped reader holds nothing large.
constexpr std::size_t kQueuedBytes = 1u << 20;

bool has_host(std::string_view address) {
  std::size_t start;
  if (address.rfind("http://", 0) == 0) start = 7;
  else if (address.rfind("https://", 0) == 0) start = 8;
  else return false;
  const std::size_t end = address.find_first_of("/?#", start);
  std::string_view authority = address.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') return authority.find(']') != std::string_view::npos;
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (host.empty()) return false;
  for (char c : address)
    if (static_cast<unsigned char>(c) <= 0x20) return false;
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) || port.size() > 5)
      return false;
  }
  return true;
}

std::string for_url(std::string_view kind, std::string_view address) {
  return std::string(kind) + " for url (" + std::string(address) + ")";
}

}  // namespace

struct WebResponse::Stream {
  std::string address;
  std::mutex mutex;
  std::condition_variable changed;
  bool head = false;
  int status = 0;
  Headers headers;
  std::deque<std::string> frames;
  std::size_t queued = 0;
  bool done = false;
  std::optional<Error> error;
  bool refused = false;  // the peer check turned an address down
  bool reader_gone = false;
  std::stop_source stop;
  std::thread worker;

  // The flag is set under the mutex so that a sink about to wait cannot miss it. The stop request
  // ends a transfer that is not in the sink. A caller must not hold the mutex, or this locks up.
  void finish() {
    {
      std::lock_guard lock(mutex);
      reader_gone = true;
    }
    stop.request_stop();
    changed.notify_all();
    if (worker.joinable()) worker.join();
  }
};

WebResponse::WebResponse(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
WebResponse::WebResponse(WebResponse&&) noexcept = default;
WebResponse& WebResponse::operator=(WebResponse&& other) noexcept {
  if (this != &other) {
    if (stream_) stream_->finish();
    stream_ = std::move(other.stream_);
  }
  return *this;
}
WebResponse::~WebResponse() {
  if (stream_) stream_->finish();
}

// Needs no lock: web_get returns a response only after it has seen head set under the mutex, so
// the worker's earlier writes are visible.
int WebResponse::status() const { return stream_->status; }
const Headers& WebResponse::headers() const { return stream_->headers; }

std::optional<std::uint64_t> WebResponse::content_length() const {
  const auto value = stream_->headers.get("content-length");
  // Nineteen digits cannot overflow 64 bits: even 9999999999999999999 fits. A longer value counts
  // as no length.
  if (!value || value->empty() || value->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

tl::expected<WebResponse, std::string> web_get(std::shared_ptr<const Client> client, std::string_view address,
                                               std::chrono::milliseconds timeout, PeerGuard::Check peer_check) {
  if (!has_host(address)) return tl::unexpected(for_url("builder error", address));
  auto stream = std::make_shared<WebResponse::Stream>();
  stream->address = std::string(address);

  Request request;
  request.url = stream->address;
  request.set_header("user-agent", std::string(kWebUserAgent));
  request.total_timeout = timeout;
  request.max_redirects = kWebMaxRedirects;
  request.stop = stream->stop.get_token();

  // The worker gets a plain pointer, which does not keep the Stream alive; each way out of here
  // ends in finish, which joins the worker before the Stream goes.
  WebResponse::Stream* s = stream.get();
  stream->worker = std::thread([client = std::move(client), s, request = std::move(request),
                                peer_check = std::move(peer_check)] {
    // The transfer runs on this thread, so the guard lives here.
    std::optional<PeerGuard> guard;
    if (peer_check) guard.emplace(peer_check);
    auto head = [s](int status, const Headers& headers) {
      std::lock_guard lock(s->mutex);
      s->head = true;
      s->status = status;
      s->headers = headers;
      s->changed.notify_all();
      return true;
    };
    auto sink = [s](std::span<const std::uint8_t> data) {
      std::unique_lock lock(s->mutex);
      // A frame is let in while the queue is below the limit, so one larger than the limit still
      // passes and the queue can overshoot by one frame.
      s->changed.wait(lock, [&] { return s->reader_gone || s->queued < kQueuedBytes; });
      if (s->reader_gone) return false;
      s->frames.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
      s->queued += data.size();
      s->changed.notify_all();
      return true;
    };
    auto answer = client->send_streaming(request, head, sink);
    std::lock_guard lock(s->mutex);
    s->done = true;
    s->refused = guard && guard->refused();
    if (!answer) s->error = answer.error();
    s->changed.notify_all();
  });

  std::unique_lock lock(stream->mutex);
  stream->changed.wait(lock, [&] { return stream->head || stream->done; });
  if (!stream->head) {
    // The client's message is matched word for word; with other wording the caller would read
    // "error sending request" instead.
    const bool redirects = stream->error && stream->error->message == "too many redirects";
    const bool refused = stream->refused;
    lock.unlock();
    stream->finish();
    if (refused) return tl::unexpected(for_url("address not allowed", address));
    return tl::unexpected(for_url(redirects ? "error following redirect" : "error sending request", address));
  }
  const int status = stream->status;
  lock.unlock();
  // From here the response's destructor does the stopping and joining, also on the error return
  // below. The mutex has to be free by then.
  WebResponse response(stream);
  if (status < 200 || status > 299) {
    std::string_view phrase = reason_phrase(status);
    return tl::unexpected("HTTP " + std::to_string(status) + " " +
                          std::string(phrase.empty() ? "<unknown status code>" : phrase));
  }
  return response;
}

tl::expected<std::string, std::string> read_body_limited(WebResponse response, std::uint64_t limit) {
  const std::string too_large = "larger than " + std::to_string(limit / (1u << 20)) + " MB";
  if (const auto length = response.content_length(); length && *length > limit) return tl::unexpected(too_large);
  auto& s = *response.stream_;
  std::string body;
  // On an early return this lock goes before the response parameter does, whose destructor takes
  // the same mutex.
  std::unique_lock lock(s.mutex);
  while (true) {
    s.changed.wait(lock, [&] { return !s.frames.empty() || s.done; });
    while (!s.frames.empty()) {
      std::string frame = std::move(s.frames.front());
      s.frames.pop_front();
      s.queued -= frame.size();
      s.changed.notify_all();
      if (body.size() + frame.size() > limit) return tl::unexpected(too_large);
      body += frame;
    }
    if (s.done && s.frames.empty()) break;
  }
  // Looked at once the queue is empty: a transfer that broke midway gives an error, not the part
  // already read.
  if (s.error) return tl::unexpected(for_url("request or response body error", s.address));
  return body;
}


}  // namespace tarnelo::platform::http
