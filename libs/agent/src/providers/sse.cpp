/*
 * Cuts a byte stream into server-sent events. Feed buffers the chunks and hands every complete
 * line to line(), which gathers fields until a blank line releases the event; finish flushes what
 * is left when the stream ends. Once the size limit is passed, the reader stays failed.
 */
#include "agent/providers/sse.hpp"

#include "base/unicode.hpp"

#include <cstring>

namespace tarnelo::agent {

namespace {

constexpr std::string_view kTooLarge = "an event is larger than 16 MiB";

std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

SseReader::SseReader(std::string provider) : provider_(std::move(provider)) {}

void SseReader::line(std::string_view text, std::vector<SseEvent>& out) {
  if (text.empty()) {
    // data_seen_ rather than the text decides, so a bare "data:" line still makes an event with
    // empty data.
    if (data_seen_ || event_ || error_) {
      out.push_back(SseEvent{std::move(data_), std::move(event_), std::move(error_)});
      data_.clear();
      event_.reset();
      error_.reset();
    }
    data_seen_ = false;
    return;
  }
  if (text.front() == ':') return;
  std::string_view name = text, value;
  // A line without a colon is a field name with an empty value. Just one space after the colon is
  // dropped; further ones belong to the value.
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    name = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (name == "data") {
    // Lines "data: a" and "data: b" give "a\nb".
    if (data_seen_) data_ += '\n';
    data_ += value;
    data_seen_ = true;
  } else if (name == "event") {
    event_ = std::string(value);
  } else if (name == "error") {
    if (error_) *error_ += '\n';
    else error_.emplace();
    *error_ += value;
  }
}

tl::expected<void, ProviderError> SseReader::feed(std::span<const std::uint8_t> chunk, std::vector<SseEvent>& out) {
  if (failed_) return tl::unexpected(ProviderError::protocol(provider_, std::string(kTooLarge)));
  buffer_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  std::size_t start = 0;
  // Earlier calls already searched these bytes for a newline, so a long line arriving in small
  // chunks is not rescanned.
  std::size_t from = scanned_;
  for (;;) {
    const void* hit = std::memchr(buffer_.data() + from, '\n', buffer_.size() - from);
    if (hit == nullptr) break;
    std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - buffer_.data());
    // UTF-8 is checked on whole lines, so a character split between two chunks is joined before
    // the check.
    std::string_view raw = trim_line_end(std::string_view(buffer_).substr(start, nl + 1 - start));
    if (base::is_valid_utf8(raw))
      line(raw, out);
    else
      line(base::utf8_lossy(raw), out);
    start = nl + 1;
    from = start;
    if (data_.size() > kMaxSseEventBytes || (error_ && error_->size() > kMaxSseEventBytes)) break;
  }
  // One compaction per chunk: the rest moves to the front once.
  if (start > 0) buffer_.erase(0, start);
  scanned_ = buffer_.size();
  // After the erase, buffer_ holds just the unfinished line, so a big chunk of small events
  // passes.
  if (buffer_.size() > kMaxSseEventBytes || data_.size() > kMaxSseEventBytes ||
      (error_ && error_->size() > kMaxSseEventBytes)) {
    failed_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
    data_.clear();
    data_.shrink_to_fit();
    error_.reset();
    return tl::unexpected(ProviderError::protocol(provider_, std::string(kTooLarge)));
  }
  return {};
}

// A last line without a newline still counts, and so does an event without its closing blank line.
// If that line is a lone "\r", line() releases the event and resets the state, so it is not pushed
// twice.
void SseReader::finish(std::vector<SseEvent>& out) {
  if (failed_) return;
  if (!buffer_.empty()) {
    std::string_view raw = trim_line_end(buffer_);
    if (base::is_valid_utf8(raw))
      line(raw, out);
    else
      line(base::utf8_lossy(raw), out);
    buffer_.clear();
  }
  if (data_seen_ || event_ || error_) {
    out.push_back(SseEvent{std::move(data_), std::move(event_), std::move(error_)});
    data_.clear();
    event_.reset();
    error_.reset();
    data_seen_ = false;
  }
}

}  // namespace tarnelo::agent
