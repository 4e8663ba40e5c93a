// Text the page has not saved yet, kept by the shell as the page sends it:
// what the editor holds within its autosave delay, or what a failed save
// left in it. A page whose web process ends (a crash, the system's memory
// pressure) can no longer be asked for its text; the page loaded in its
// place asks for what was kept and offers it back.
//
//   page: keep({vault, path, rev, text, failed})
//                                          a note's unsaved text, as it changes;
//                                          failed: its last save was refused
//         keep({vault, path, text: null})  the note is saved (or given up)
//         kept()                           → [{vault, path, rev, text}, …]
//
// Messages come through the bridge's second handler, from the top frame of
// the UI's own pages with the bridge's key, like the commands. Everything
// here runs on the main thread.
#pragma once


#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::app::desktop {

struct KeptDraft {
  std::string vault;
  std::string path;
  std::uint64_t rev = 0;  // the note's revision the text was typed on
  std::string text;
  bool failed = false;  // the page's last save of it failed
  // Sent by a page whose web process has ended since: only the page loaded
  // next can offer it back, and until it is restored or discarded it is
  // text nothing has saved.
  bool from_stopped_page = false;
};

// What the shell keeps at most: a page that sends more has its oldest
// drafts dropped (logged), never the newest.
inline constexpr std::size_t kKeptDraftBytes = 64u << 20;
inline constexpr std::size_t kKeptDrafts = 256;

// Applies one message of the page (the JSON text after the bridge's key):
// the answer's JSON text, or the error text for a message that is not one.
tl::expected<std::string, std::string> apply_draft_message(std::string_view message);

// The drafts kept now, oldest first (main thread).
std::vector<KeptDraft> kept_drafts();
// The page's web process ended: what it had sent is all there is of it.
void mark_drafts_of_stopped_page();
// Whether text of a page that stopped is kept and neither restored nor
// discarded yet (main thread).
bool holds_text_of_stopped_page();
// Forgets every kept draft: the window and its page are gone with all
// their text saved (main thread).
void forget_kept_drafts();
// How many kept drafts a save failed on (any thread): the tray says a note
// is not saved while there is one.
std::size_t failed_draft_count();

// The kept drafts outlive a program ended by the system (a signal, the
// session's end) with a save failing: they are written to a recovery file
// for the data directory, on another disk than the data when it can, and the
// next start keeps them again, so that its page offers them back. The file
// goes once every draft read from it was saved or given up.
//
// Where: the data directory's parent first, the runtime folder
// ($XDG_RUNTIME_DIR) next; the first place the file can be written in.
std::vector<std::filesystem::path> recovery_places(const std::filesystem::path& data_dir);
// The recovery file's name for a data directory (one per data directory:
// several may share a parent).
std::string recovery_file_name(const std::filesystem::path& data_dir);
// Writes the kept drafts for `data_dir` (main thread): the file written, or
// the error of the last place tried. Nothing is written when none is kept.
tl::expected<std::optional<std::filesystem::path>, std::string> write_recovery_file(
    const std::filesystem::path& data_dir);
// Keeps the drafts of the data directory's recovery files again (main
// thread); how many were read. An unreadable file is left in place, logged.
std::size_t load_recovery_files(const std::filesystem::path& data_dir);

}  // namespace tarnelo::app::desktop
