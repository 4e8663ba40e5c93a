/*
 * Runs a fake server as a child process and the real program one command at a time, and talks to
 * the fake over HTTP. The child's first output line is a JSON object whose base URL the other
 * calls build on, so ok() has to hold before base_url() is used. Requests to the fake's control
 * paths report failure through their return values: a null or discarded JSON value, an empty
 * optional or an error text.
 */
#include "support/fake_server_process.hpp"
#include "support/fake_vault_files.hpp"

#include "http/http.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tarnelo::testing {

std::filesystem::path fake_server_binary() { return std::filesystem::path(TARNELO_BUILD_DIR) / "tarnelo_fake_server"; }

FakeServerProcess::FakeServerProcess(std::vector<std::string> args) {
  int in[2], out[2];
  // Close-on-exec keeps other programs started meanwhile from inheriting the write end; a stray
  // copy would hold the child's input open after the destructor closes stdin_.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  args.insert(args.begin(), fake_server_binary().string());
  try {
    pid_ = spawn_child(args, {in[0], out[1], kInherit});
  } catch (const std::exception&) {
    // A failed spawn falls through, so the pipe ends below are closed on this path too.
    pid_ = -1;
  }
  close(in[0]);
  // While the parent held this write end, a child that died before printing would give no end of
  // file, and the read loop would sit out its timeout.
  close(out[1]);
  stdin_ = in[1];
  if (pid_ < 0) {
    close(out[0]);
    return;
  }
  std::string line;
  char ch;
  pollfd pfd{out[0], POLLIN, 0};
  while (poll(&pfd, 1, 10'000) > 0 && read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  close(out[0]);
  // Parsing without exceptions turns an empty or cut-off line into a discarded value, which ok()
  // rejects.
  info_ = nlohmann::json::parse(line, nullptr, false);
}

FakeServerProcess::~FakeServerProcess() {
  // This must come before the wait, since end of input is what tells the child to finish.
  if (stdin_ >= 0) close(stdin_);
  if (pid_ > 0) {
    int status = 0;
    pid_t ended = 0;
    // 100 tries 50 ms apart give about five seconds. A reaped child yields its pid and an error
    // yields -1, so only a child still running (0) is killed.
    for (int i = 0; i < 100 && (ended = waitpid(pid_, &status, WNOHANG)) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // One that does not end on its own is not left running.
    if (ended == 0) kill_child(pid_);
  }
}

HeadlessProgram::HeadlessProgram(const std::filesystem::path& data, const std::filesystem::path& keys) {
  options.env["TARNELO_APP_DATA"] = data.string();
  options.env["TARNELO_KEYCHAIN"] = "file:" + keys.string();
  options.env["TARNELO_LOG"] = "off";
  options.timeout_seconds = 60;
}

ProcessResult HeadlessProgram::run(const std::string& name, const nlohmann::json& args) const {
  std::vector<std::string> argv = wrapper;
  // The arguments travel as one argv element of JSON text, after whatever the wrapper holds.
  argv.insert(argv.end(), {tarnelo_binary().string(), "--cmd", name, args.dump()});
  return run_process(argv, options);
}

std::string ProgramOnFake::enroll() const {
  if (!fake.ok()) return "the fake server did not start: " + fake.info().dump();
  auto created = run("identity_create", {{"deviceName", "lap"}});
  if (created.exit_code != 0) return "identity_create: " + created.err;
  auto enrolled = run("server_enroll", {{"link", fake.base_url() + "/enroll/T"}, {"username", "ann"}});
  if (enrolled.exit_code != 0) return "server_enroll: " + enrolled.err;
  return {};
}

nlohmann::json FakeServerProcess::vault_files(const std::string& vault) const {
  if (!ok()) return nullptr;
  auto client = platform::http::Client::create();
  if (!client) return nullptr;
  platform::http::Request r;
  r.url = base_url() + "/_fake/vaults/" + vault + "/tree";
  auto res = (*client)->send(r);
  // Null covers a failed request or a status other than 200; a 200 with an unparsable body gives a
  // discarded value instead.
  if (!res || res->status != 200) return nullptr;
  return nlohmann::json::parse(res->body, nullptr, false);
}

std::string set_fake_fault(const std::string& base_url, const nlohmann::json& rule) {
  auto client = platform::http::Client::create();
  if (!client) return "no HTTP client";
  platform::http::Request r;
  r.url = base_url + "/_fake/faults";
  r.method = rule.is_null() ? "DELETE" : "POST";
  if (!rule.is_null()) {
    r.set_header("Content-Type", "application/json");
    r.body = rule.dump();
  }
  auto res = (*client)->send(r);
  if (!res) return res.error().message;
  if (!res->success()) return res->body;
  return {};
}

nlohmann::json fake_control(const std::string& base_url, const std::string& method, const std::string& path,
                            const nlohmann::json& body) {
  auto client = platform::http::Client::create();
  if (!client) return nlohmann::json(nlohmann::json::value_t::discarded);
  platform::http::Request r;
  r.url = base_url + path;
  r.method = method;
  if (!body.is_null()) {
    r.set_header("Content-Type", "application/json");
    r.body = body.dump();
  }
  auto res = (*client)->send(r);
  if (!res || !res->success()) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(res->body, nullptr, false);
}

namespace {
// A number member of a /_fake/ answer; nullopt when it cannot be asked.
std::optional<std::uint64_t> ask_fake(const std::string& base_url, const std::string& method, const std::string& path,
                                      const std::string& member) {
  auto body = fake_control(base_url, method, path, nullptr);
  // Negative or fractional numbers are refused as well, giving nullopt.
  if (!body.is_object() || !body.contains(member) || !body[member].is_number_unsigned()) return std::nullopt;
  return body[member].get<std::uint64_t>();
}
}  // namespace

std::optional<std::uint64_t> fake_held(const std::string& base_url) {
  return ask_fake(base_url, "GET", "/_fake/held", "held");
}

std::optional<std::uint64_t> release_fake_held(const std::string& base_url) {
  return ask_fake(base_url, "POST", "/_fake/release", "released");
}

std::optional<std::uint64_t> fake_events_connections(const std::string& base_url) {
  return ask_fake(base_url, "GET", "/_fake/events/connections", "connections");
}

nlohmann::json last_json_line(std::string text) {
  // Only one trailing newline is dropped: "a\n{}\n" yields {}, while a blank last line yields a
  // discarded value.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  auto nl = text.rfind('\n');
  return nlohmann::json::parse(nl == std::string::npos ? text : text.substr(nl + 1), nullptr, false);
}

std::string FakeServerProcess::vault_marker(const std::string& vault, const std::string& name) const {
  // value() throws unless info_ is an object, so call this only when ok(); a missing key becomes
  // an empty string.
  const std::string server_id = info_.value("serverId", "");
  return vault_marker_yaml({vault, name, server_id, info_.value("name", ""), "ann@" + server_id});
}

}  // namespace tarnelo::testing
