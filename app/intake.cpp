/*
 * Turns outside input into JSON events and passes them to the UI through one gate. Links, start
 * arguments and taps come down to single links or files, which intake_deep_link and intake_file
 * turn into events. deliver_intake_event then emits or queues them, and mark_ui_ready opens the
 * gate and empties the queue, both under pending_intake_mutex. Copy ids have a lock of their own,
 * and the calling page is kept per thread.
 */
#include "app/intake.hpp"

#include "app/open_and_notify.hpp"
#include "app/files/access.hpp"
#include "app/profiles/join.hpp"
#include "base/atomic_file.hpp"
#include "base/codec.hpp"
#include "contracts/ids.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cstdint>
#include <mutex>
#include <system_error>

namespace tarnelo::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIntakeLog = "tarnelo_lib::intake";
constexpr std::string_view kScheme = "tarnelo://";

// The compare is case-sensitive: on_deep_link_delivery lowers the scheme first, while a start
// argument counts as a link only when typed in lower case.
bool is_link(std::string_view arg) { return arg.size() >= kScheme.size() && arg.starts_with(kScheme); }

bool known_target(std::string_view target) {
  static constexpr std::string_view kTargets[] = {"chat",  "join",  "oidc",    "open",     "sync",    "link",
                                                  "today", "graph", "capture", "calendar", "messages"};
  for (auto t : kTargets)
    if (t == target) return true;
  return false;
}

// A copy's id: a new ULID, but never below the previous copy's, so copies
// made within one millisecond still sort in the order they were handed over.
Ulid next_copy_id(AppState& state) {
  std::lock_guard l(state.intake_ids_mutex);
  Ulid& last = state.last_intake_id;
  Ulid id = Ulid::generate();
  // A new id can come out lower than the last. After (5, 9), a new (5, 3) becomes (5, 10); a low
  // half at its maximum carries over, giving (6, 0).
  if (id <= last) id = last.lo() == UINT64_MAX ? Ulid(last.hi() + 1, 0) : Ulid(last.hi(), last.lo() + 1);
  last = id;
  return id;
}

void show_intake_window(AppState* state) {
  if (state) state->shell->show_window();
}

}  // namespace

void emit_intake_event(AppState& state, const contracts::AppEvent& event) {
  nlohmann::json value;
  try {
    value = contracts::app_event_json(event);
  } catch (const std::exception&) {
    return;
  }
  deliver_intake_event(state, value);
}

void intake_deep_link(AppState& state, std::string_view link) {
  if (!is_link(link)) return;
  std::string_view rest = link.substr(kScheme.size());
  std::string target(rest.substr(0, rest.find_first_of("/?")));
  if (!known_target(target)) {
    log::info(kIntakeLog, "link without a deeplink target; ignored", {{"kind", base::utf8_lossy(target)}});
    return;
  }
  auto query = parse_link_query(link);
  log::info(kIntakeLog, "deep link", {{"target", target}});
  emit_intake_event(state, {contracts::AppEvent::Deeplink{target, query}});
  if (target != "capture") return;
  nlohmann::json item;
  // A url wins over a text, which then rides along or is null. A capture with neither has still
  // raised its deeplink event above.
  if (auto url = query.find("url"); url != query.end()) {
    auto text = query.find("text");
    item = {{"kind", "url"}, {"url", url->second}, {"text", text == query.end() ? nlohmann::json() : nlohmann::json(text->second)}};
  } else if (auto text = query.find("text"); text != query.end()) {
    item = {{"kind", "text"}, {"text", text->second}};
  } else {
    return;
  }
  emit_intake_event(state, {contracts::AppEvent::Capture{std::move(item)}});
}

void intake_file(AppState& state, const fs::path& path) {
  const fs::path file = path.filename();
  const std::string name = file.string();
  // The name goes into the event unchanged, and nlohmann::json by default throws when dumping
  // invalid UTF-8. A path ending in a slash has an empty filename and stops here too.
  if (name.empty() || name == "." || name == ".." || !base::is_valid_utf8(name)) return;
  const fs::path folder = state.data_dir / "intake";
  // Everyone's rights, narrowed by the process's umask.
  if (!base::create_folders(folder, 0777)) return;
  const fs::path target = folder / (next_copy_id(state).str() + "-" + name);
  std::error_code ec;
  // A folder is not a file to copy; copy_file would make an empty one.
  if (fs::is_directory(path, ec)) ec = std::make_error_code(std::errc::is_a_directory);
  else fs::copy_file(path, target, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::error_code ignored;
    // A copy that broke off may have left part of the file behind; the capture event is raised
    // only after a whole copy.
    fs::remove(target, ignored);
    log::warn(kIntakeLog, "intake copy failed", {{"error", ec.message()}});
    return;
  }
  nlohmann::json item = {{"kind", "file"},
                         {"path", base::utf8_lossy(target.string())},
                         {"name", name},
                         {"mime", std::string(mime_for_extension(name))}};
  emit_intake_event(state, {contracts::AppEvent::Capture{std::move(item)}});
}

bool stays_hidden(const std::vector<std::string>& args) {
  bool hidden = false;
  for (const auto& a : args) {
    // An argument without a dash decides even after --hidden: --hidden a.pdf shows the window.
    if (a.empty() || a.front() != '-') return false;
    if (a == "--hidden") hidden = true;
  }
  return hidden;
}

void route_start_args(AppState& state, const std::vector<std::string>& args, const fs::path& cwd) {
  // A lone link comes through the link handler's delivery instead.
  if (args.size() == 1 && is_link(args.front())) return;
  for (const auto& arg : args) {
    if (is_link(arg)) {
      intake_deep_link(state, arg);
    } else if (!arg.empty() && arg.front() == '-') {
      continue;
    } else {
      // Relative to the folder the start was made from, not this process's.
      fs::path p = arg;
      if (p.is_relative() && !cwd.empty()) p = cwd / p;
      std::error_code ec;
      if (!arg.empty() && fs::is_regular_file(p, ec)) intake_file(state, p);
    }
  }
}

bool intake_arguments(AppState* state, const std::vector<std::string>& args, const fs::path& cwd) {
  if (state) route_start_args(*state, args, cwd);
  if (stays_hidden(args)) return false;
  show_intake_window(state);
  return true;
}

void on_deep_link_delivery(AppState& state, std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_array()) return;
  // Links are gathered first and handed on only after the last element has passed, so a bad third
  // element also stops the first two.
  std::vector<std::string> links;
  for (const auto& element : parsed->items) {
    if (!element.is_string()) return;
    auto url = boost::urls::parse_absolute_uri(element.str);
    if (!url) return;
    boost::urls::url u(*url);
    // The scheme in lower case, as a browser writes it.
    u.normalize_scheme();
    links.emplace_back(u.buffer());
  }
  for (const auto& link : links) intake_deep_link(state, link);
  show_intake_window(&state);
}

void on_notification_tap(AppState* state, std::string_view action, std::uint32_t id) {
  if (action != "tap") return;
  if (state) {
    if (auto link = notification_link(id)) intake_deep_link(*state, *link);
  }
  show_intake_window(state);
}

namespace {
thread_local std::optional<std::uint64_t> t_calling_page;
}  // namespace

std::optional<std::uint64_t> calling_page() { return t_calling_page; }
// previous_ is filled before the body overwrites the thread's value, so nested scopes unwind in
// order: when 3 inside 2 ends, 2 is back.
CallingPage::CallingPage(std::uint64_t generation) : previous_(t_calling_page) { t_calling_page = generation; }
CallingPage::~CallingPage() { t_calling_page = previous_; }

void mark_ui_ready(AppState& state, std::optional<std::uint64_t> page) {
  std::vector<nlohmann::json> held;
  {
    std::lock_guard l(state.pending_intake_mutex);
    // The answer of a page whose window was closed meanwhile (hashing the
    // program for app_info takes a while) is no word of the next page's.
    if (page && *page != state.page_generation) return;
    state.intake_ready = true;
    held.swap(state.pending_intake);
  }
  // Emitting happens after the lock is let go: std::mutex is not recursive, so an emit that came
  // back to deliver_intake_event would otherwise lock up.
  for (const auto& e : held) state.emit(e);
}

void deliver_intake_event(AppState& state, const nlohmann::json& event) {
  {
    // The flag is read and the queue filled under one lock; otherwise an event could be queued
    // just after mark_ui_ready took the queue, and be left waiting there.
    std::lock_guard l(state.pending_intake_mutex);
    if (!state.intake_ready) {
      state.pending_intake.push_back(event);
      return;
    }
  }
  state.emit(event);
}

}  // namespace tarnelo::app
