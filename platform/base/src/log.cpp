/*
 * Turns events into one-line JSON records and writes them to stderr and to a size-limited, rotated
 * log file. An event passes the current filter first, is then formatted, and goes to each sink
 * under that sink's own mutex, so threads don't mix their lines. The filter sits behind a shared
 * mutex: events read it together, while replacing it takes exclusive access. It comes from
 * TARNELO_LOG or from an explicit call, whichever is made first. Until a log file is installed,
 * the file sink silently drops lines.
 */
#include "base/log.hpp"

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/ascii.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace tarnelo::log {

namespace {

std::optional<Level> parse_level(std::string_view w) {
  const std::string lower = base::ascii_lower(w);
  if (lower == "off" || lower == "0") return Level::Off;
  if (lower == "error" || lower == "1") return Level::Error;
  if (lower == "warn" || lower == "2") return Level::Warn;
  if (lower == "info" || lower == "3") return Level::Info;
  if (lower == "debug" || lower == "4") return Level::Debug;
  if (lower == "trace" || lower == "5") return Level::Trace;
  return std::nullopt;
}

// An empty name is refused, so a piece such as "=info" makes the whole parse fail.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Strips a span filter ("target[span{field=1}]") down to its target.
std::string_view strip_span(std::string_view t, bool& ok) {
  auto b = t.find('[');
  if (b == std::string_view::npos) return t;
  // Text after the closing bracket clears ok; otherwise ok is left as the caller set it.
  if (t.back() != ']') ok = false;
  return t.substr(0, b);
}

struct Pipeline {
  std::shared_mutex filter_mutex;
  Filter filter;
  std::atomic<bool> stderr_on{true};
};

// Built on first use, so it is ready even when called during static initialisation.
Pipeline& pipeline() {
  static Pipeline p;
  return p;
}

// Consumed by whichever of init_logging and set_filter runs first.
std::once_flag g_init;

// Holds the open descriptor and the byte count that decides when to rotate. Copying it doesn't
// duplicate fd, so just one instance may close it.
struct LogFile {
  std::filesystem::path folder;
  std::uint64_t limit = kLogSizeLimit;
  std::uint64_t size = 0;
  int fd = -1;
};

// Guards g_file and g_limit_override.
std::mutex g_file_mutex;
std::optional<LogFile> g_file;
std::uint64_t g_limit_override = 0;

// Returns -1 with errno set on failure. O_APPEND keeps existing content, and O_CLOEXEC keeps the
// descriptor out of programs started by exec.
int open_log(const std::filesystem::path& p) {
  int fd;
  do {
    fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The lock covers the whole loop because one line may need several partial writes. On an error the
// rest of the line is dropped.
void write_stderr(std::string_view line) {
  static std::mutex m;
  std::lock_guard lock(m);
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Shifts tarnelo.log.3 → .4, …, tarnelo.log → .1 and opens a fresh file.
bool rotate(LogFile& f) {
  std::filesystem::path oldest = rotated_log_path(f.folder, kLogFilesKept - 1);
  ::unlink(oldest.c_str());
  // Runs from the highest number down so each rename lands on a name already vacated. With five
  // files kept, .4 is deleted, then .3 becomes .4, and so on until the live file becomes .1. Gaps
  // in the sequence are skipped.
  for (int n = kLogFilesKept - 2; n >= 0; --n) {
    std::filesystem::path from = rotated_log_path(f.folder, n);
    struct stat st;
    if (::stat(from.c_str(), &st) != 0) continue;
    std::filesystem::path to = rotated_log_path(f.folder, n + 1);
    int rc;
    do {
      rc = ::rename(from.c_str(), to.c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return false;
  }
  // The new file is opened before the old descriptor is closed, so on failure f.fd is still
  // usable.
  int fd = open_log(rotated_log_path(f.folder, 0));
  if (fd < 0) return false;
  ::close(f.fd);
  f.fd = fd;
  f.size = 0;
  return true;
}

void write_file(std::string_view line) {
  std::lock_guard lock(g_file_mutex);
  if (!g_file) return;
  LogFile& f = *g_file;
  // With a limit of 1000 and 950 bytes written, a 60-byte line rotates first. A line longer than
  // the limit still goes whole into an empty file, since a size of 0 never rotates.
  if (f.size != 0 && f.size + line.size() > f.limit) {
    if (!rotate(f)) {
      // Keep writing to the handle we have and count afresh, so a rotation
      // that keeps failing neither drops lines nor shifts (and deletes) the
      // older files again on every line.
      f.size = 0;
    }
  }
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(f.fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
    f.size += static_cast<std::uint64_t>(n);
  }
}

std::string_view level_word(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

std::string quote(std::string_view s) { return base::json::dump_compact(nlohmann::json(std::string(s))); }

}  // namespace

// Reads comma-separated directives in order; one malformed piece rejects the whole text. Empty
// pieces are skipped, so "info,,net=warn," gives two directives.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Moving past the end after the last piece is what stops the loop.
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (piece.empty()) continue;
    // The last '=' separates the level, because a span filter may hold its own:
    // "net[s{id=1}]=debug" gives target "net" at debug.
    auto eq = piece.rfind('=');
    if (eq == std::string_view::npos) {
      // Level words win over target names, so a target called "debug" needs the form
      // "debug=trace".
      if (auto level = parse_level(piece)) {
        f.directives_.push_back({"", *level});
        continue;
      }
      // A bare target enables everything below it.
      bool ok = true;
      std::string_view target = strip_span(piece, ok);
      if (!ok || !valid_target(target)) return std::nullopt;
      f.directives_.push_back({std::string(target), Level::Trace});
      continue;
    }
    auto level = parse_level(piece.substr(eq + 1));
    if (!level) return std::nullopt;
    bool ok = true;
    std::string_view target = strip_span(piece.substr(0, eq), ok);
    if (!ok || !valid_target(target)) return std::nullopt;
    f.directives_.push_back({std::string(target), *level});
  }
  return f;
}

// Replaces directives with exactly the same target; longer or shorter prefixes stay.
void Filter::add(Directive d) {
  std::erase_if(directives_, [&](const Directive& x) { return x.target == d.target; });
  directives_.push_back(std::move(d));
}

Filter Filter::from_env_value(const char* value) {
  std::optional<Filter> f;
  if (value) f = parse(value);
  if (!f) f = parse("info");
  // Added last, so these override the same targets in the given text, though a longer, more
  // specific directive still wins.
  for (std::string_view t : kWebSocketTargets) f->add({std::string(t), Level::Off});
  return *f;
}

// The longest matching prefix decides, and the later one on a tie. With
// "info,net=warn,net::http=debug", target "net::http::client" gets debug and "net::tcp" gets warn.
// Without a match the last directive lacking a target applies, and without that nothing is
// enabled. The comparison relies on Level values rising with verbosity.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  const Directive* global = nullptr;
  for (const Directive& d : directives_) {
    if (d.target.empty()) {
      global = &d;
      continue;
    }
    bool matches = target.starts_with(d.target);
    if (matches && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  const Directive* use = best ? best : global;
  if (!use) return false;
  return level != Level::Off && static_cast<int>(level) <= static_cast<int>(use->level);
}

void init_logging() {
  std::call_once(g_init, [] {
    Filter f = Filter::from_env_value(std::getenv("TARNELO_LOG"));
    std::unique_lock lock(pipeline().filter_mutex);
    pipeline().filter = std::move(f);
  });
}

void set_filter(Filter filter) {
  // Uses up the flag so that a later init_logging can't replace this filter with the
  // environment's.
  std::call_once(g_init, [] {});
  std::unique_lock lock(pipeline().filter_mutex);
  pipeline().filter = std::move(filter);
}

bool enabled(Level level, std::string_view target) {
  std::shared_lock lock(pipeline().filter_mutex);
  return pipeline().filter.enabled(level, target);
}

// The closing newline ends the record; newlines inside the message are escaped by the JSON
// quoting, so one event stays on one line.
std::string format_line(std::string_view timestamp, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  std::string line = "{\"timestamp\":";
  line += quote(timestamp);
  line += ",\"level\":";
  line += quote(level_word(level));
  line += ",\"fields\":{\"message\":";
  line += quote(message);
  for (const Field& f : fields) {
    line += ',';
    line += quote(f.name);
    line += ':';
    line += base::json::dump_compact(f.value);
  }
  line += "},\"target\":";
  line += quote(target);
  line += "}\n";
  return line;
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  std::string line;
  try {
    line = format_line(base::format_rfc3339_micros(base::now_utc()), level, target, message, fields);
  } catch (const std::exception&) {
    // A formatting failure still leaves a trace, with the message and the number of fields.
    line = "Unable to format the following event. Name: " + std::string(message) + "; Fields: " +
           std::to_string(fields.size()) + "\n";
  }
  if (pipeline().stderr_on.load(std::memory_order_relaxed)) write_stderr(line);
  write_file(line);
}

std::filesystem::path rotated_log_path(const std::filesystem::path& folder, int n) {
  if (n == 0) return folder / "tarnelo.log";
  return folder / ("tarnelo.log." + std::to_string(n));
}

// Replaces the current log file only after the new one is open and measured, so a failure leaves
// the earlier one in use.
bool install_log_file(const std::filesystem::path& data_dir, bool quiet) {
  std::filesystem::path folder = data_dir / "logs";
  auto fail = [&](int errnum) {
    if (quiet) return false;
    std::string text = "tarnelo: no log file in " + data_dir.string() + ": " + std::strerror(errnum) +
                       " (os error " + std::to_string(errnum) + ")\n";
    write_stderr(text);
    return false;
  };
  // The log file is often the first thing made in a fresh data directory:
  // the directory and its parents are made private, as everything in it is.
  if (auto made = base::create_folders(folder, 0700); !made) return fail(made.error().errnum);
  ::chmod(folder.c_str(), 0700);
  int fd = open_log(rotated_log_path(folder, 0));
  if (fd < 0) return fail(errno);
  ::fchmod(fd, 0600);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may change errno.
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  std::lock_guard lock(g_file_mutex);
  if (g_file && g_file->fd >= 0) ::close(g_file->fd);
  // Starting from the existing size makes content from earlier runs count towards the limit.
  g_file = LogFile{folder, g_limit_override ? g_limit_override : kLogSizeLimit, static_cast<std::uint64_t>(st.st_size), fd};
  return true;
}

bool log_file_installed() {
  std::lock_guard lock(g_file_mutex);
  return g_file && g_file->fd >= 0;
}

// Closes the descriptor but leaves the files on disk.
void remove_log_file() {
  std::lock_guard lock(g_file_mutex);
  if (g_file && g_file->fd >= 0) ::close(g_file->fd);
  g_file.reset();
}

// Applies to the open file at once and to later installs; 0 restores kLogSizeLimit.
void set_log_size_limit_for_tests(std::uint64_t limit) {
  std::lock_guard lock(g_file_mutex);
  g_limit_override = limit;
  if (g_file) g_file->limit = limit ? limit : kLogSizeLimit;
}

// Affects emit only; install failures are still reported on stderr.
void set_stderr_enabled_for_tests(bool on) { pipeline().stderr_on.store(on); }

}  // namespace tarnelo::log
