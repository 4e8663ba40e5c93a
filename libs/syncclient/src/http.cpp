// The request frame of the sync server API: URLs, the device token with its
// one renewal, and the reading of failed answers and commit replies.
#include "syncclient/http.hpp"

#include "contracts/api_error.hpp"
#include "base/json.hpp"
#include "base/try.hpp"

#include <algorithm>

namespace tarnelo::syncclient {

namespace json = base::json;
namespace http = platform::http;

namespace {

// A member kept in the parsed tree (no copy), any JSON value.
struct NodePtr {
  // Borrowed from the parsed tree, so whoever holds it must keep that tree alive. It stays null
  // when no member was read into it.
  const json::Node* node = nullptr;
};

}  // namespace
}  // namespace tarnelo::syncclient

namespace tarnelo::base::json {
template <>
struct ReadTraits<syncclient::NodePtr> {
  // Accepts any value, null included, and cannot fail, so odd details never spoil the reading of
  // the error around them.
  static bool read(const Node& n, syncclient::NodePtr& out, Reader&) {
    out.node = &n;
    return true;
  }
  static std::string expecting() { return "any valid JSON value"; }
};
}  // namespace tarnelo::base::json

namespace tarnelo::syncclient {

namespace {

using ApiErrorRecord = contracts::ApiErrorRecord<NodePtr>;

// The error body read from a parsed answer; `details` points into `root`.
struct ParsedError {
  contracts::ErrorCode code;
  std::string message;
  const json::Node* details = nullptr;
};

// A code word this client does not know makes the whole error unreadable, message included;
// callers then fall back to the bare status.
std::optional<ParsedError> read_error_in(const json::Node& root) {
  auto api = json::read_node<ApiErrorRecord>(root);
  if (!api) return std::nullopt;
  auto code = contracts::error_code_from_word(api->error.code.text);
  if (!code) return std::nullopt;
  return ParsedError{*code, std::move(api->error.message.text), api->error.details.node};
}

// Lets api_url add its own leading slash without doubling it: "base//" becomes "base", and a text
// of slashes alone becomes empty.
std::string trim_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Either function may be empty. Without `token` the token is an empty string; without `renew` the
// answer is "no new token", which send_authorized turns into Unauthorized.
class FunctionTokenSource final : public DeviceTokenSource {
 public:
  FunctionTokenSource(std::function<std::string()> token,
                      std::function<SyncResult<std::optional<std::string>>(const std::string&)> renew)
      : token_(std::move(token)), renew_(std::move(renew)) {}
  std::string token() const override { return token_ ? token_() : std::string(); }
  SyncResult<std::optional<std::string>> renew(const std::string& refused) override {
    if (!renew_) return std::optional<std::string>();
    return renew_(refused);
  }

 private:
  std::function<std::string()> token_;
  std::function<SyncResult<std::optional<std::string>>(const std::string&)> renew_;
};

SyncError offline_decoding() { return SyncError::offline("error decoding response body"); }

}  // namespace

std::shared_ptr<DeviceTokenSource> make_token_source(
    std::function<std::string()> token,
    std::function<SyncResult<std::optional<std::string>>(const std::string& refused)> renew) {
  return std::make_shared<FunctionTokenSource>(std::move(token), std::move(renew));
}

std::optional<ErrorBody> read_error_body(std::string_view body) {
  auto root = json::parse(body);
  if (!root) return std::nullopt;
  auto parsed = read_error_in(*root);
  if (!parsed) return std::nullopt;
  ErrorBody out;
  out.code = parsed->code;
  out.message = std::move(parsed->message);
  // Copied out of the tree because `root` ends with this function, and a borrowed pointer would
  // dangle.
  if (parsed->details) out.details = json::to_nlohmann(*parsed->details);
  return out;
}

// Never fails itself: a 503 with an HTML page gives a Server error with no code and the message
// "HTTP 503".
SyncError parse_sync_api_error(int status, std::string_view body) {
  if (auto e = read_error_body(body))
    return SyncError{SyncError::Server{static_cast<std::uint16_t>(status), e->code, std::move(e->message)}};
  return SyncError{SyncError::Server{static_cast<std::uint16_t>(status), std::nullopt, "HTTP " + std::to_string(status)}};
}

// Conflict, Forbidden, Gone and MissingChunks are outcomes the caller acts on, not errors. The
// error side is left for answers that do not say what became of the commit.
SyncResult<CommitOutcome> read_commit_reply(int status, std::string_view body) {
  using O = CommitOutcome;
  switch (status) {
    case 200: {
      auto root = json::parse(body);
      if (!root) return tl::unexpected(offline_decoding());
      // A missing entry is passed on as a null node, so read_entry_node words the refusal for
      // absent and malformed entries alike.
      const json::Node* entry_node = root->is_object() ? root->find("entry") : nullptr;
      json::Node null_node;
      auto entry = read_entry_node(entry_node ? *entry_node : null_node);
      if (!entry)
        return tl::unexpected(SyncError{SyncError::Server{200, std::nullopt, "entry in response: " + entry.error()}});
      const json::Node* merged = root->is_object() ? root->find("merged") : nullptr;
      // Only a JSON true counts. An absent member, a 1 or the string "true" all give Committed.
      if (merged && merged->kind == json::Kind::Bool && merged->boolean) return O{O::Merged{std::move(*entry)}};
      return O{O::Committed{std::move(*entry)}};
    }
    case 204:
      // A 204 has no body to read an entry from, so callers must not take this entry for the
      // server's record of the file.
      return O{O::Committed{placeholder_entry()}};
    case 403:
      return O{O::Forbidden{}};
    case 404:
      return O{O::Gone{}};
    case 409: {
      // The code is not looked at: a 409 is a conflict whatever it says.
      auto root = json::parse(body);
      // From here on each step that fails still gives a Conflict, just without the server's entry.
      // `root` must outlive `error`, whose details point into it.
      if (!root) return O{O::Conflict{}};
      auto error = read_error_in(*root);
      if (!error || !error->details || !error->details->is_object()) return O{O::Conflict{}};
      const json::Node* entry_node = error->details->find("entry");
      if (!entry_node) return O{O::Conflict{}};
      auto entry = read_entry_node(*entry_node);
      if (!entry) return O{O::Conflict{}};
      return O{O::Conflict{std::move(*entry)}};
    }
    case 422: {
      auto root = json::parse(body);
      std::optional<ParsedError> error;
      if (root) error = read_error_in(*root);
      if (!error) return tl::unexpected(SyncError{SyncError::Server{422, std::nullopt, "HTTP 422"}});
      if (error->code != contracts::ErrorCode::MissingChunks)
        return tl::unexpected(SyncError{SyncError::Server{422, error->code, std::move(error->message)}});
      std::vector<HashText> hashes;
      const json::Node* list =
          error->details && error->details->is_object() ? error->details->find("missing") : nullptr;
      if (list && list->is_array()) {
        for (const auto& item : list->items) {
          // A non-string is turned into a failed result, so that it and a malformed hash take the
          // same way out below.
          auto h = item.is_string() ? HashText::from_text(item.str)
                                    : tl::expected<HashText, std::string>(tl::unexpected(std::string()));
          if (!h) {
            // One bad element spoils the list, not the answer: the next
            // commit tells what the server still lacks.
            hashes.clear();
            break;
          }
          hashes.push_back(std::move(*h));
        }
      }
      // The list may be empty, either because the server named nothing usable or because a bad
      // element cleared it. A valid hash followed by the number 5 gives an empty list, not one
      // hash.
      return O{O::MissingChunks{std::move(hashes)}};
    }
    default:
      return tl::unexpected(parse_sync_api_error(status, body));
  }
}

// The first token is asked of the member token_source_, as the parameter has been moved from by
// then. Members are initialised in declaration order, so token_source_ must stay declared before
// token_.
HttpSyncServer::HttpSyncServer(std::shared_ptr<const http::Client> client, std::string base, contracts::VaultId vault,
                               std::shared_ptr<DeviceTokenSource> token_source)
    : client_(std::move(client)),
      base_(trim_slashes(std::move(base))),
      vault_(vault),
      token_source_(std::move(token_source)),
      token_(token_source_ ? token_source_->token() : std::string()) {}

void HttpSyncServer::set_route(Route route) {
  std::lock_guard lock(mutex_);
  route_ = std::move(route);
}

std::string HttpSyncServer::sync_server_token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

std::string HttpSyncServer::effective_base() const {
  Route route;
  {
    std::lock_guard lock(mutex_);
    // The route is copied under the lock and called outside it, so a slow route holds up nobody
    // and one that calls set_route does not deadlock.
    route = route_;
  }
  if (!route) return base_;
  return trim_slashes(route(base_));
}

std::string HttpSyncServer::api_url(std::string_view rest) const {
  std::string url = effective_base();
  url += "/api/v1/vaults/";
  url += vault_.str();
  url += '/';
  url += rest;
  return url;
}

// Sends with the current token, and after a 401 renews it once and sends again. A second 401 is
// handed back as an ordinary response, so there is no renewal loop. Failures to send become
// offline errors; other statuses are left to the caller.
SyncResult<http::Response> HttpSyncServer::send_authorized(const http::Request& request, const http::DataSink* sink) {
  http::Request req = request;
  // The caller's stop and cancel_requests both end the request.
  std::stop_source ending;
  // If the source was already stopped, the callback runs right here and the request starts out
  // cancelled.
  std::stop_callback by_caller(request.stop, [&ending] { ending.request_stop(); });
  std::stop_callback by_close(cancelled_.get_token(), [&ending] { ending.request_stop(); });
  req.stop = ending.get_token();
  // A client set to give up sooner keeps its own bound.
  if (!req.idle_timeout) req.idle_timeout = std::min(client_->settings().idle_timeout, http::kServerAnswerIdle);
  if (!req.min_rate) req.min_rate = http::kServerAnswerMinRate;
  std::uint64_t flight = 0;
  {
    std::lock_guard l(flight_mutex_);
    flight = next_flight_++;
    const auto now = std::chrono::steady_clock::now();
    // The entry points at the local `ending`, so it must be gone before this function returns;
    // Landed below sees to that on every path.
    in_flight_.emplace(flight, InFlight{now, &ending, now, 0});
  }
  req.progressed = [this, flight, also = std::move(req.progressed)](std::uint64_t moved) {
    {
      std::lock_guard l(flight_mutex_);
      // moved_bytes changes only when a full step is reached, so small reads add up until they
      // count. The lookup guards against a report for an entry already erased.
      if (auto it = in_flight_.find(flight); it != in_flight_.end() && moved - it->second.moved_bytes >= kMovedStep) {
        it->second.moved = std::chrono::steady_clock::now();
        it->second.moved_bytes = moved;
      }
    }
    if (also) also(moved);
  };
  // Declared after `ending` and the callbacks, so it is destroyed before them. As it erases under
  // flight_mutex_, cancel_waiting can never reach a dead stop source.
  struct Landed {
    HttpSyncServer& self;
    std::uint64_t flight;
    ~Landed() {
      std::lock_guard l(self.flight_mutex_);
      self.in_flight_.erase(flight);
    }
  } landed{*this, flight};
  const std::string token = sync_server_token();
  // Put first so that the retry can replace it through front(); another header placed before it
  // would be overwritten instead.
  req.headers.insert(req.headers.begin(), http::Header{"Authorization", "Bearer " + token, true});
  auto send = [&]() { return sink ? client_->send_to(req, *sink) : client_->send(req); };

  auto first = send();
  if (!first) return tl::unexpected(SyncError::offline(first.error().message));
  if (first->status != 401) return std::move(*first);

  SyncResult<std::optional<std::string>> renewed =
      token_source_ ? token_source_->renew(token) : SyncResult<std::optional<std::string>>(std::nullopt);
  TARNELO_TRY(renewed);
  if (!*renewed)
    return tl::unexpected(SyncError{SyncError::Unauthorized{"device token refused and cannot be renewed"}});
  {
    // Stored before the second send, so later requests begin with the new token even if that send
    // fails.
    std::lock_guard lock(mutex_);
    token_ = **renewed;
  }
  req.headers.front().value = "Bearer " + **renewed;
  auto second = send();
  if (!second) return tl::unexpected(SyncError::offline(second.error().message));
  return std::move(*second);
}

// Measures the time since a request last moved a full step, not since it began, so a long but
// steady transfer does not look stuck. Zero when nothing is in flight.
std::chrono::milliseconds HttpSyncServer::longest_wait() const {
  const auto now = std::chrono::steady_clock::now();
  std::chrono::milliseconds longest{0};
  std::lock_guard l(flight_mutex_);
  for (const auto& [_, f] : in_flight_)
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - f.moved));
  return longest;
}

// Goes by the start time, not by progress: an age of zero ends every request in flight, busy ones
// too. It asks them to stop and does not wait, so one still winding down is counted again by the
// next call.
std::size_t HttpSyncServer::cancel_waiting(std::chrono::milliseconds age) {
  const auto before = std::chrono::steady_clock::now() - age;
  std::size_t ended = 0;
  std::lock_guard l(flight_mutex_);
  for (auto& [_, f] : in_flight_)
    if (f.since <= before) {
      // Stop callbacks run on this thread while flight_mutex_ is held, so none of them may take
      // that mutex.
      f.ending->request_stop();
      ++ended;
    }
  return ended;
}

}  // namespace tarnelo::syncclient
