/*
 * Turns lower-level failures into ShellError and wraps parsers so that bad text becomes a
 * bad-request error. The functions that return a ShellResult give the parsed value on success,
 * although their names end in error. Store failures are sorted by kind, so a path problem is
 * reported as InvalidPath and not as a disk fault.
 */
#include "contracts/conversions.hpp"
#include "base/excerpt.hpp"

#include <cerrno>

namespace tarnelo::contracts {

ShellError error_from_json(std::string_view text) { return internal_error("json: " + std::string(text)); }
ShellError to_shell_error(const base::IoError& error) { return internal_error("io: " + error.text); }
ShellError error_from_io_text(std::string_view text) { return internal_error("io: " + std::string(text)); }
ShellError error_from_task(std::string_view text) { return internal_error("task: " + std::string(text)); }
ShellError to_shell_error(const PathError& error) { return {ErrorCode::InvalidPath, path_error_text(error)}; }

ShellError to_shell_error(const StoreError& error) {
  return std::visit(
      [](const auto& k) -> ShellError {
        using K = std::decay_t<decltype(k)>;
        // The branches from here are picked at compile time, one for each alternative. The last
        // two are run-time tests and compile only for the alternative whose error has an errnum.
        if constexpr (std::is_same_v<K, StoreError::NotFound>) {
          return not_found_error("no such file");
        } else if constexpr (std::is_same_v<K, StoreError::Conflict>) {
          nlohmann::json details = nlohmann::json::object();
          // The entry as the store now has it travels with the error, so the receiver can see it
          // without a second read.
          details["entry"] = entry_json(k.current);
          return ShellError{ErrorCode::Conflict, "the file changed since you read it", std::move(details)};
        } else if constexpr (std::is_same_v<K, StoreError::Path>) {
          return to_shell_error(k.error);
        } else if constexpr (std::is_same_v<K, StoreError::HashMismatch>) {
          return bad_request_error("the bytes did not hash as promised");
        } else if constexpr (std::is_same_v<K, StoreError::InvalidHash>) {
          return bad_request_error("invalid hash: " + k.text);
        } else if (k.error.errnum == ELOOP || k.error.errnum == EXDEV) {
          // The store's refusal of a path through a symbolic link, or of one
          // that leads out of the vault folder: the path is wrong, the disk
          // is fine.
          return ShellError{ErrorCode::InvalidPath, k.error.text};
        } else {
          return to_shell_error(k.error);
        }
      },
      error.kind);
}

ShellResult<VaultId> vault_id_error(std::string_view text) {
  auto id = VaultId::parse(text);
  if (!id) return unexpected(bad_request_error("not a vault id: " + base::argument_excerpt(text)));
  return *id;
}

ShellResult<std::string> ref_id_error(std::string_view text, std::string_view kind) {
  auto id = Ulid::parse(text);
  if (!id) return unexpected(bad_request_error("not a " + std::string(kind) + " id: " + base::argument_excerpt(text)));
  return id->str();
}

ShellResult<base::Bytes> base64url_error(std::string_view text) {
  auto bytes = base::base64url_decode(text);
  // Unlike the id errors above, this message leaves the offending text out.
  if (!bytes) return unexpected(bad_request_error("not base64url"));
  return std::move(*bytes);
}

std::optional<std::string> normalize_server_url(std::string_view text) {
  std::string_view t = base::trim_unicode(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  std::size_t host_at;
  if (t.starts_with("http://"))
    host_at = 7;
  else if (t.starts_with("https://"))
    host_at = 8;
  else
    return std::nullopt;
  // A URL needs a host: "http://" alone, or "http://" followed only by a
  // path, names no server.
  if (t.size() <= host_at || t[host_at] == '/' || t[host_at] == '?' || t[host_at] == '#') return std::nullopt;
  // A path is kept apart from its trailing slashes: one that ends in /a/ comes out ending in /a.
  return std::string(t);
}

ShellResult<std::string> server_url_error(std::string_view text) {
  auto url = normalize_server_url(text);
  if (!url) return unexpected(bad_request_error("a server URL starts with http:// or https://"));
  return std::move(*url);
}

}  // namespace tarnelo::contracts
