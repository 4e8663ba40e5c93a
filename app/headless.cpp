#include "app/headless.hpp"

#include "app/tunnel/tunnel.hpp"
#include "app/updates/install.hpp"
#include "app/vaults/runtime.hpp"

#include "app/commands/text_commands.hpp"
#include "base/codec.hpp"
#include "base/log.hpp"
#include "base/try.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tarnelo::app {

namespace {

// The copies a run opens before the command, as its row of the table says.
// "vault" must name a recorded vault for a Named command to open that copy
// alone; any other text, or none, opens every copy.
CopyChoice copies_for_command(const AppState& state, std::string_view name, const base::json::Node& args) {
  const CopyNeed need = headless_copies(name);
  if (need == CopyNeed::NoCopy) return [](const VaultRecord&) { return false; };
  if (need != CopyNeed::NamedCopy || !args.is_object()) return {};
  const base::json::Node* vault = args.find("vault");
  if (!vault || !vault->is_string()) return {};
  auto id = Ulid::parse(vault->str);
  if (!id || !find_vault_record(state, *id)) return {};
  return [id = *id](const VaultRecord& record) { return record.id == id; };
}

}  // namespace

CopyNeed headless_copies(std::string_view name) {
  const CommandInfo* command = find_command(name);
  return command ? command->copies : CopyNeed::EveryCopy;
}

contracts::ShellResult<std::string> headless_run(std::string_view name, const base::json::Node& args,
                                                 std::unique_ptr<Program>& kept) {
  const char* data = std::getenv("TARNELO_APP_DATA");
  if (!data || !base::is_valid_utf8(data))
    return contracts::unexpected(contracts::bad_request_error("set TARNELO_APP_DATA for a headless run"));
  auto keychain = init_keychain();
  TARNELO_TRY(keychain);
  auto loaded = Program::load(data, std::move(*keychain), &print_event_line, true);
  TARNELO_TRY(loaded);
  kept = std::move(*loaded);
  AppState& state = kept->state();
  tidy_update_files(state);
  // No page to wait for: intake events go out at once.
  state.intake_ready = true;
  // The command sees every copy it can reach open, as on the desktop.
  open_copies_at_start(state, copies_for_command(state, name, args));
  return dispatch_command_text(*kept, name, args);
}

int headless_main(int argc, char** argv) {
  log::init_logging();
  std::string_view name = argc > 2 ? argv[2] : "";
  std::string_view text = argc > 3 ? argv[3] : "{}";
  auto args = base::json::parse(text);
  if (!args) {
    std::string line = "tarnelo: arguments are not JSON: " + args.error().text() + "\n";
    write_all(STDERR_FILENO, line);
    return 2;
  }
  std::unique_ptr<Program> program;
  auto result = headless_run(name, *args, program);
  // The run is over: the sign-in sessions it opened end with it, their
  // connections closed now rather than cut by the exit, while every static
  // they use is still there. The copies' tasks end here too: a task holding
  // the state for a moment as this function let it go would otherwise end
  // the others on its own thread while the exit took the log and other
  // statics from under them. Tunnel threads, too, end before the statics
  // they use go, and the state's own tasks as it ends.
  auto end_run = [&program] {
    if (!program) return;
    AppState& state = program->state();
    state.signin_tasks.stop_and_join();
    close_all_copies_and_join(state);
    stop_tunnels_at_exit(state, kTunnelStopWait);
    state.background_tasks.stop_and_join();
  };
  if (!result) {
    std::string line;
    try {
      line = contracts::error_envelope_json(result.error()) + "\n";
    } catch (const std::exception&) {
      // The envelope could not be written: the bare message, still on one line.
      line = one_line_text(result.error().message) + "\n";
    }
    write_all(STDERR_FILENO, line);
    end_run();
    return 1;
  }
  print_answer_line(std::move(*result));
  end_run();
  return 0;
}

}  // namespace tarnelo::app
