// The one reader of server-sent events that every model client uses.
//
// Bytes go in as they arrive, in chunks of any size; events come out when a
// blank line closes them, or when the body ends:
//
//   event: a          →  SseEvent{data = "x\ny", event = "a"}
//   data: x
//   data:y
//   (blank line)
//
// Lines end at LF only; every CR and LF at a line's end is dropped, a CR
// elsewhere stays in the line. Each complete line is decoded as UTF-8 with
// ill-formed bytes replaced (so a character split across chunks decodes
// whole). One space after the colon goes, a second stays; a line without a
// colon is a field with an empty value; ":" starts a comment; only "data",
// "event" and "error" count, case-sensitively. "error" is how llama.cpp's
// server fails a stream (`error: {"code":…,"message":…}`, often the only
// event); an event holding one is the answer's error, whatever the dialect. Where this differs from a browser's
// EventSource, on purpose: an event still pending when the body ends is
// handed on, an "event" line alone makes an event (with empty data), a CR
// alone does not end a line, and a byte-order mark stays part of the first
// line's field name.
//
// A line, or the data of one event, above 16 MiB ends the reading with
// Protocol "an event is larger than 16 MiB", so a server cannot make memory
// grow without end. Each chunk is split in one pass and the buffer compacted
// once, so the work is linear in the body whatever the chunking.
//
// One reader per answer, used by one thread.
#pragma once

#include "agent/providers/mod.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnelo::agent {

struct SseEvent {
  std::string data;                  // the "data" values joined with LF
  std::optional<std::string> event;  // the last "event" value
  std::optional<std::string> error;  // the "error" values joined with LF
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

inline constexpr std::size_t kMaxSseEventBytes = 16u << 20;

class SseReader {
 public:
  explicit SseReader(std::string provider);

  // Appends the events the chunk completes to `out`; Protocol when a line or
  // an event outgrows the bound (the reader is finished then).
  tl::expected<void, ProviderError> feed(std::span<const std::uint8_t> chunk, std::vector<SseEvent>& out);
  // The body ended: its last line without LF, then the pending event.
  void finish(std::vector<SseEvent>& out);

  // One line without its line end (exposed for tests).
  void line(std::string_view text, std::vector<SseEvent>& out);

 private:
  std::string provider_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no LF
  std::string data_;
  bool data_seen_ = false;
  std::optional<std::string> event_;
  std::optional<std::string> error_;
  bool failed_ = false;
};

}  // namespace tarnelo::agent
