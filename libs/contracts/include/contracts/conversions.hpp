// Module errors turned into ShellError values at the command boundary, and the
// small readers many command groups share. The same failure always reaches the
// page with the same code and wording.
#pragma once

#include "base/codec.hpp"
#include "contracts/error.hpp"
#include "contracts/ids.hpp"
#include "contracts/store.hpp"

#include <string>
#include <string_view>

namespace tarnelo::contracts {

// Each module's error as the command error: one overload of to_shell_error
// per module, beside the module's error type (syncclient, search, agent,
// rendezvous, the local database, calendar objects).
ShellError to_shell_error(const base::IoError& error);  // internal "io: …"
ShellError to_shell_error(const PathError& error);      // invalid_path, the rule's text
ShellError to_shell_error(const StoreError& error);     // see the table in the implementation
// Failures known only by their text.
ShellError error_from_json(std::string_view text);      // internal "json: …"
ShellError error_from_io_text(std::string_view text);   // internal "io: …"
ShellError error_from_task(std::string_view text);      // internal "task: …"

// bad_request "not a vault id: <text>"
ShellResult<VaultId> vault_id_error(std::string_view text);
// bad_request "not a <kind> id: <text>"; answers the canonical upper-case text
ShellResult<std::string> ref_id_error(std::string_view text, std::string_view kind);
// bad_request "not base64url"
ShellResult<base::Bytes> base64url_error(std::string_view text);
// bad_request "a server URL starts with http:// or https://"
ShellResult<std::string> server_url_error(std::string_view text);
// The server URL rule alone: trimmed, trailing '/' removed, http(s) with a host.
std::optional<std::string> normalize_server_url(std::string_view text);

}  // namespace tarnelo::contracts
