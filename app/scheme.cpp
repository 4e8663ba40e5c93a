#include "app/scheme.hpp"

#include "app/vaults/background.hpp"
#include "base/ascii.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"

#include <gio/gio.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace tarnelo::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultSection = "[Default Applications]";

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Lines without their "\n" or "\r\n"; a final line break adds no empty line.
std::vector<std::string> split_lines(std::string_view text) {
  // A "\r" is dropped only when a "\n" follows it, so one at the very end of an unterminated last
  // line stays. Callers trim the line before matching it.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
    lines.emplace_back(line);
    start = next;
  }
  return lines;
}

// Yields at least one element, and empty ones are kept: "a.desktop;" gives "a.desktop" and "".
// Callers skip the empty ones.
std::vector<std::string> entries_of(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = value.find(';', start);
    out.emplace_back(trim(value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The value of the scheme line when this trimmed line is one.
std::optional<std::string_view> scheme_value(std::string_view trimmed) {
  // The key is compared whole after trimming, so spaces around "=" do not matter. The result is a
  // view into the caller's line and lives no longer than it.
  const auto eq = trimmed.find('=');
  if (eq == std::string_view::npos || trim(trimmed.substr(0, eq)) != kSchemeMime) return std::nullopt;
  return trimmed.substr(eq + 1);
}

// An unreadable file and one that is not UTF-8 look the same here, so the lookup passes over both.
std::optional<std::string> text_file(const fs::path& path) {
  auto bytes = base::read_file(path);
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  return *bytes;
}

// The handler the desktop resolves the scheme to now: the first file in
// lookup order whose scheme line names one.
std::optional<std::string> current_default(const XdgDirs& dirs) {
  std::vector<fs::path> files;
  // Within one directory the desktop-specific files come before the plain mimeapps.list, in the
  // order the desktops are listed. With the desktops "ubuntu" and "gnome" the order is
  // ubuntu-mimeapps.list, gnome-mimeapps.list, mimeapps.list.
  auto add = [&](const fs::path& dir) {
    for (const auto& desktop : dirs.current_desktops) files.push_back(dir / (desktop + "-mimeapps.list"));
    files.push_back(dir / "mimeapps.list");
  };
  add(dirs.config_home);
  for (const auto& d : dirs.config_dirs) add(d);
  add(dirs.data_home / "applications");
  for (const auto& d : dirs.data_dirs) add(d / "applications");

  for (const auto& file : files) {
    auto text = text_file(file);
    if (!text) continue;
    bool in_default = false;
    for (const auto& raw : split_lines(*text)) {
      const std::string_view line = trim(raw);
      if (line.starts_with("[")) {
        // Any other header ends the section, so a scheme line under, say, [Added Associations]
        // does not count as a default.
        in_default = line == kDefaultSection;
        continue;
      }
      if (!in_default) continue;
      auto value = scheme_value(line);
      if (!value) continue;
      for (const auto& entry : entries_of(*value))
        if (!entry.empty()) return entry;
      break;  // all empty: the next file decides
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_in_data(const XdgDirs& dirs, const std::string& name) {
  if (auto p = find_desktop_entry(dirs.data_home, name)) return p;
  for (const auto& d : dirs.data_dirs)
    if (auto p = find_desktop_entry(d, name)) return p;
  return std::nullopt;
}

// Puts entry first on the first scheme line of the default section and keeps the other handlers
// behind it. With entry tarnelo-handler.desktop,
// "x-scheme-handler/tarnelo=a.desktop;tarnelo-handler.desktop;" becomes
// "x-scheme-handler/tarnelo=tarnelo-handler.desktop;a.desktop;". Without such a line one is added
// to the section, and without the section both are appended. Lines come out ending in "\n",
// whatever they ended in before.
std::string rewritten(const std::string& old_text, const std::string& entry) {
  std::vector<std::string> lines = split_lines(old_text);
  std::string new_line = kSchemeMime;
  new_line.append("=").append(entry).append(";");
  bool in_default = false, seen_default = false, replaced = false;
  std::optional<std::size_t> first_default_end;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trim(lines[i]);
    if (line.starts_with("[")) {
      // Only the end of the first default section is kept; it stays unset when that section runs
      // to the end of the file.
      if (in_default && !first_default_end) first_default_end = i;
      in_default = line == kDefaultSection;
      seen_default = seen_default || in_default;
      continue;
    }
    if (!in_default || replaced) continue;
    auto value = scheme_value(line);
    if (!value) continue;
    std::string out = new_line;
    for (const auto& e : entries_of(*value))
      if (!e.empty() && e != entry) out += e + ";";
    // Assigned only once out is complete, because value and line are views into the old text of
    // lines[i].
    lines[i] = out;
    replaced = true;
  }
  if (!replaced && seen_default) {
    // Steps back over blank lines so the new line joins the section's last entry. For a header,
    // one entry, a blank line and the next header, at goes from 3 to 2 and the blank line still
    // separates the sections.
    std::size_t at = first_default_end.value_or(lines.size());
    while (at > 0 && trim(lines[at - 1]).empty()) --at;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), new_line);
  } else if (!replaced) {
    if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
    lines.emplace_back(kDefaultSection);
    lines.push_back(new_line);
  }
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

std::string write_error(const fs::path& file, const std::string& why) {
  return "could not write " + file.string() + ": " + why;
}

// An errnum of 0 means there is no system error to describe, so the error's own text is used.
std::string error_text(const base::IoError& e) { return e.errnum ? std::strerror(e.errnum) : e.text; }

// A relative or empty value of the variable is ignored in favour of HOME. HOME is therefore not
// needed when both XDG home variables are absolute paths.
std::optional<fs::path> usable_home(const char* variable, const char* under_home) {
  if (const char* v = std::getenv(variable); v && v[0] == '/') return fs::path(v);
  if (const char* h = std::getenv("HOME")) return fs::path(h) / under_home;
  return std::nullopt;
}

// The link scheme is registered for the user's session, once by the process
// that runs the desktop, before any state is loaded: its xdg-mime runs (which
// wait on `changed`; the process's quit stops them) and its outcome.
struct SchemeRegistration {
  std::mutex mutex;
  std::condition_variable changed;
  // Set by the quit and not cleared again, so a registration that begins later is refused.
  bool stopped = false;
  std::optional<std::string> error;
};
SchemeRegistration g_scheme;

}  // namespace

std::vector<fs::path> xdg_dir_list(const char* variable, const char* fallback) {
  const char* v = std::getenv(variable);
  std::string_view value = v && *v && base::is_valid_utf8(v) ? std::string_view(v) : std::string_view(fallback);
  std::vector<fs::path> out;
  std::size_t start = 0;
  // Running to start == size is harmless: the piece found there is empty and dropped. "/a::/b"
  // gives /a and /b.
  while (start <= value.size()) {
    std::size_t end = value.find(':', start);
    if (end == std::string_view::npos) end = value.size();
    if (end > start) out.emplace_back(std::string(value.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

tl::expected<XdgDirs, std::string> resolve_xdg_dirs() {
  auto config = usable_home("XDG_CONFIG_HOME", ".config");
  auto data = usable_home("XDG_DATA_HOME", ".local/share");
  if (!config || !data) return tl::unexpected(std::string("HOME is not set; cannot register the tarnelo:// link scheme"));
  XdgDirs dirs;
  dirs.config_home = *config;
  dirs.config_dirs = xdg_dir_list("XDG_CONFIG_DIRS", "/etc/xdg");
  dirs.data_home = *data;
  dirs.data_dirs = xdg_dir_list("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  if (const char* d = std::getenv("XDG_CURRENT_DESKTOP"); d && base::is_valid_utf8(d)) {
    // Desktop names are matched in lower case, as the file names are.
    std::string all = base::ascii_lower(d);
    std::size_t start = 0;
    while (start <= all.size()) {
      std::size_t end = all.find(':', start);
      if (end == std::string::npos) end = all.size();
      if (end > start) dirs.current_desktops.push_back(all.substr(start, end - start));
      start = end + 1;
    }
  }
  return dirs;
}

std::optional<fs::path> find_desktop_entry(const fs::path& dir, const std::string& name) {
  const fs::path p = dir / "applications" / name;
  // With the error code an unreadable directory counts as "not found" instead of throwing.
  std::error_code ec;
  if (fs::is_regular_file(p, ec)) return p;
  return std::nullopt;
}

// Does nothing when the handler in force is already one of the two entries and its desktop file
// exists. A default naming a removed file does not count, so the scheme is then registered anew.
// The handler entry is preferred over the package's.
tl::expected<void, std::string> register_url_scheme(const XdgDirs& dirs) {
  if (auto current = current_default(dirs); current && (*current == kHandlerEntry || *current == kPackageEntry))
    if (find_in_data(dirs, *current)) return {};

  std::string entry;
  if (find_in_data(dirs, kHandlerEntry)) entry = kHandlerEntry;
  else if (find_in_data(dirs, kPackageEntry)) entry = kPackageEntry;
  else
    return tl::unexpected("no desktop entry for Tarnelo was found (" + std::string(kHandlerEntry) + " or " +
                          kPackageEntry + "); install the package or run the AppImage once from a file manager");

  const fs::path file = dirs.config_home / "mimeapps.list";
  if (auto made = base::create_folders(dirs.config_home); !made) return tl::unexpected(write_error(file, error_text(made.error())));
  std::string old_text;
  // Only a missing file may be treated as empty. On any other read error, or text that is not
  // UTF-8, the run stops, since writing would replace the user's other associations.
  if (auto read = base::read_file(file)) {
    if (!base::is_valid_utf8(*read)) return tl::unexpected(write_error(file, "not valid UTF-8 text"));
    old_text = std::move(*read);
  } else if (read.error().errnum != ENOENT) {
    return tl::unexpected(write_error(file, error_text(read.error())));
  }
  const std::string new_text = rewritten(old_text, entry);
  // The text can already be right although another handler is in force, for instance when a
  // desktop-specific file outranks this one. The file is then left untouched.
  if (new_text != old_text) {
    base::AtomicWriteOptions options;
    options.mode = 0644;
    options.temp_name = ".mimeapps.list." + std::to_string(::getpid()) + ".tmp";
    if (auto w = base::write_file_atomic(file, new_text, options); !w)
      return tl::unexpected(write_error(file, error_text(w.error())));
  }
  log::info("tarnelo_lib::scheme", "tarnelo:// registered in mimeapps.list", {{"desktop", entry}});
  return {};
}

// "%u" is where the desktop puts the clicked link, and NoDisplay keeps the entry out of menus. The
// MIME type is spelled out here, so it has to change together with kSchemeMime.
std::string handler_entry_text(const fs::path& program) {
  return "[Desktop Entry]\nType=Application\nName=Tarnelo\nExec=" + desktop_exec_program(program) +
         " %u\nTerminal=false\nMimeType=x-scheme-handler/tarnelo\nNoDisplay=true\n";
}

tl::expected<void, std::string> register_deep_link_handler(const XdgDirs& dirs, const fs::path& program) {
  // The entry is written before xdg-mime runs, so the default never names a file that is not there
  // yet.
  const fs::path entry = dirs.data_home / "applications" / kHandlerEntry;
  base::AtomicWriteOptions options;
  options.mode = 0644;
  if (auto w = base::write_file_atomic(entry, handler_entry_text(program), options); !w)
    return tl::unexpected("could not write " + entry.string() + ": " + error_text(w.error()));

  {
    // A quit arriving just after this check is not lost: the watchdog tests stopped before it
    // first sleeps and ends the run at once.
    std::lock_guard l(g_scheme.mutex);
    if (g_scheme.stopped) return tl::unexpected(std::string("the program is quitting"));
  }
  GError* error = nullptr;
  GSubprocess* child = g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                                      G_SUBPROCESS_FLAGS_STDERR_MERGE),
                                        &error, "xdg-mime", "default", kHandlerEntry, kSchemeMime, nullptr);
  if (!child) {
    std::string text = error ? error->message : "xdg-mime did not start";
    if (error) g_error_free(error);
    return tl::unexpected(text);
  }
  // Ten seconds at most: a stuck desktop tool must not hold the start, nor a
  // quit at all. The wait for its output is given up too, not only the tool
  // itself: a child of the tool's may keep the output open.
  GCancellable* cancel = g_cancellable_new();
  bool done = false, killed = false, quitting = false;
  std::thread watchdog([&] {
    std::unique_lock l(g_scheme.mutex);
    // wait_for returns the predicate's value: false means the ten seconds ran out, true without
    // done means the quit came.
    const bool ended =
        g_scheme.changed.wait_for(l, std::chrono::seconds(10), [&] { return done || g_scheme.stopped; });
    if (done) return;
    (ended ? quitting : killed) = true;
    g_subprocess_force_exit(child);
    g_cancellable_cancel(cancel);
  });
  char* out = nullptr;
  const gboolean talked = g_subprocess_communicate_utf8(child, nullptr, cancel, &out, nullptr, &error);
  {
    std::lock_guard l(g_scheme.mutex);
    done = true;
  }
  g_scheme.changed.notify_all();
  // The watchdog uses child, cancel and the local flags, so it must have ended before any of them
  // is released or read without the lock.
  watchdog.join();
  g_object_unref(cancel);
  std::string said = out ? std::string(trim(out)) : std::string();
  g_free(out);
  std::string failure;
  // The watchdog's reasons come first, because its cancel also makes the communicate call fail,
  // with a less telling message. The exit status may be asked for only after a normal exit, hence
  // the order of the last test.
  if (killed) failure = "xdg-mime did not finish within 10 s";
  else if (quitting) failure = "the program is quitting";
  else if (!talked) failure = error ? error->message : "no answer";
  else if (!g_subprocess_get_if_exited(child) || g_subprocess_get_exit_status(child) != 0)
    failure = said.empty() ? "xdg-mime failed" : said;
  if (error) g_error_free(error);
  g_object_unref(child);
  if (!failure.empty()) return tl::unexpected(failure);
  return {};
}

// Only sets the flag and wakes the watchdog; it does not wait for the run to return.
void stop_xdg_mime_runs() {
  {
    std::lock_guard l(g_scheme.mutex);
    g_scheme.stopped = true;
  }
  g_scheme.changed.notify_all();
}

void record_scheme_error(std::optional<std::string> error) {
  std::lock_guard l(g_scheme.mutex);
  g_scheme.error = std::move(error);
}

std::optional<std::string> recorded_scheme_error() {
  std::lock_guard l(g_scheme.mutex);
  return g_scheme.error;
}

}  // namespace tarnelo::app
