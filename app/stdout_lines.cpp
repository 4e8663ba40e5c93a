#include "app/stdout_lines.hpp"

#include "base/codec.hpp"
#include "base/json.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace tarnelo::app {

namespace {

// The process has one stdout: every line written to it, from any thread or
// state, takes this lock, so lines never interleave.
struct StdoutLines {
  std::mutex mutex;
  // Set with the answer line, under the same lock: no event line follows it.
  bool answered = false;
};
StdoutLines g_stdout;

}  // namespace

void write_all(int fd, std::string_view text) {
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void print_stdout_line(std::string line) {
  line.push_back('\n');
  std::lock_guard lock(g_stdout.mutex);
  if (g_stdout.answered) return;
  write_all(STDOUT_FILENO, line);
}

std::string one_line_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = base::utf8_next(text, pos);
    switch (cp) {
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
      out += buf;
      continue;
    }
    base::utf8_append(out, cp);
  }
  return out;
}

void print_event_line(const nlohmann::json& event) { print_stdout_line(base::json::dump_compact(event)); }

void print_answer_line(std::string line) {
  line.push_back('\n');
  std::lock_guard lock(g_stdout.mutex);
  write_all(STDOUT_FILENO, line);
  g_stdout.answered = true;
}

}  // namespace tarnelo::app
