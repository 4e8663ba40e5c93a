// The one logging pipeline of the process.
//
// Every module logs structured events: a level, a target naming the module
// ("vaultstore::store", "tarnelo_lib::vaults"), a message and named fields.
// One filter, read once from TARNELO_LOG, decides which events pass; each
// event that passes becomes one compact JSON line
//
//   {"timestamp":"2026-05-01T08:30:00.250000Z","level":"INFO",
//    "fields":{"message":"copy opened","vault":"01J…"},"target":"tarnelo_lib::vaults"}
//
// written whole to stderr and, once the desktop set-up installs it, appended
// to <data>/logs/tarnelo.log, rotated at 5 MiB with five files kept.
//
// Thread-safe: events may be emitted from any thread; lines never interleave.
// Logging never fails its caller.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
  std::string_view name;
  nlohmann::json value;
};

// Targets of the WebSocket layer's own frame-level events; always silenced.
inline constexpr std::string_view kWebSocketTargets[] = {"websocket", "websocket::stream"};

struct Directive {
  std::string target;  // empty: applies to every target
  Level level;
};

// The filter of TARNELO_LOG directives: "info", "vaultstore=debug,warn", …
class Filter {
 public:
  // Every piece must read, else nullopt (the caller falls back to "info").
  static std::optional<Filter> parse(std::string_view directives);
  static Filter from_env_value(const char* value);  // applies the fallbacks and the silenced targets
  bool enabled(Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }
  void add(Directive d);

 private:
  std::vector<Directive> directives_;
};

// Builds the filter from TARNELO_LOG and installs the pipeline once; later
// calls keep the first pipeline.
void init_logging();
// Replaces the filter (tests).
void set_filter(Filter filter);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Trace, target, message, fields);
}

// One formatted line, "\n" included.
std::string format_line(std::string_view timestamp, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields);

// The log file of the desktop path: <data>/logs/tarnelo.log (folder 0700,
// files 0600). Prints "tarnelo: no log file in …" on failure (unless
// `quiet`: a retry of one that failed) and goes on with stderr only; false
// then.
bool install_log_file(const std::filesystem::path& data_dir, bool quiet = false);
// Whether a log file is installed.
bool log_file_installed();
// Closes and forgets the installed file (tests).
void remove_log_file();
std::filesystem::path rotated_log_path(const std::filesystem::path& folder, int n);

inline constexpr std::uint64_t kLogSizeLimit = 5'242'880;
inline constexpr int kLogFilesKept = 5;

// Test hooks: the size limit of the installed file, and silencing stderr.
void set_log_size_limit_for_tests(std::uint64_t limit);
void set_stderr_enabled_for_tests(bool enabled);

}  // namespace tarnelo::log
