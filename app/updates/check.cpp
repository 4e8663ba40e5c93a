/*
 * Asks the listed servers for their version and app releases, picks what this device can be
 * offered, and saves the outcome in the registry. check_for_updates drives it: fetch_release
 * gathers one answer per server, one after the other, and choose_offers then decides from those
 * answers alone, without network or registry. A server that fails to answer is logged and left
 * out, so it neither offers a release nor holds one back. The registry is read once before the
 * requests and written once after them, and the page event goes out only after that write has
 * succeeded.
 */
#include "app/updates/check.hpp"

#include "app/servers/server_calls.hpp"
#include "app/updates/install.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <system_error>

namespace tarnelo::app {

namespace {

struct Candidate {
  ReleaseVersion version;
  // Points into the `answers` given to choose_offers, which must stay unchanged while candidates
  // exist; an Offer takes its own copy.
  const AppRelease* release;
  std::string source;
};

std::string last_check_now() {
  std::string t = base::format_rfc3339(base::now_utc());
  // The offset is written in digits: "12:00:00Z" becomes "12:00:00+00:00".
  if (t.ends_with('Z')) t = t.substr(0, t.size() - 1) + "+00:00";
  return t;
}

// The answer of one unauthorized request as the server call would see it:
// a 2xx body, or the server's error.
ShellResult<std::string> update_body(AppState& state, const std::string& url) {
  auto response = update_get(state, url);
  TARNELO_TRY(response);
  if (!response->success()) return contracts::unexpected(parse_api_error(response->status, response->body));
  return std::move(response->body);
}

}  // namespace

// Only a request that got no response is an error here. An HTTP error status comes back as a
// response, so callers test success() themselves, as update_body does.
ShellResult<platform::http::Response> update_get(AppState& state, const std::string& url) {
  platform::http::Request request;
  request.method = "GET";
  request.url = url;
  request.max_body_bytes = contracts::kApiAnswerBytes;
  request.total_timeout = std::chrono::duration_cast<platform::http::Millis>(kUpdateAnswerDeadline);
  auto response = state.http_client->send(request);
  if (!response) return contracts::unexpected(server_unreachable(response.error()));
  return std::move(*response);
}

// Requests go to the base api_base gives, but the answer keeps `url`, so an offer's source names
// the server and not a tunnel's forwarder.
ShellResult<ServerAnswer> fetch_release(AppState& state, const std::string& url, const std::string& name) {
  std::string base = api_base(*state.api_bases, url);
  auto version_body = update_body(state, base + "/api/v1/version");
  TARNELO_TRY(version_body);
  auto info = json::read_text<VersionInfo>(*version_body);
  if (!info) return contracts::unexpected(contracts::unavailable_error(name + ": /version: " + info.error().message));
  auto releases_body = update_body(state, base + "/api/v1/updates/app");
  TARNELO_TRY(releases_body);
  std::vector<AppRelease> releases;
  // A list that cannot be read counts as empty and does not fail the answer: the server offers
  // nothing, yet still has its say on the releases of others.
  if (auto node = json::parse(*releases_body)) {
    if (auto list = read_release_list(*node)) releases = std::move(*list);
  }
  auto version = version_text(info->version);
  TARNELO_TRY(version);
  return ServerAnswer{name, url, info->app_support, std::move(releases), *version};
}

CheckResult choose_offers(const ReleaseVersion& running, UpdateChannel channel, std::string_view target,
                          const std::vector<ServerAnswer>& answers) {
  std::vector<Candidate> candidates;
  for (const ServerAnswer& answer : answers) {
    for (const AppRelease& release : answer.releases) {
      if (!offerable_version_text(release.version)) continue;
      auto version = parse_version(release.version);
      if (!version || compare_versions(*version, running) != std::strong_ordering::greater) continue;
      if (channel == UpdateChannel::Stable && release.channel != UpdateChannel::Stable) continue;
      bool has_target = std::any_of(release.targets.begin(), release.targets.end(),
                                    [&](const AppTarget& t) { return t.target == target; });
      if (!has_target) continue;
      // The first server in list order becomes the source of a version. The target test comes
      // before this, so a server without a build for this device cannot claim the version.
      bool seen = std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& c) {
        return compare_versions(c.version, *version) == std::strong_ordering::equal;
      });
      if (seen) continue;
      candidates.push_back({*version, &release, answer.url});
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return compare_versions(a.version, b.version) == std::strong_ordering::greater;
  });
  CheckResult result;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    std::vector<std::string> refusing;
    // Every answering server is asked, not just the one offering the release; a single refusal is
    // enough to pass it over.
    for (const ServerAnswer& answer : answers)
      if (!server_supports(answer.version, answer.app_support, *c.release)) refusing.push_back(answer.name);
    if (refusing.empty()) {
      result.compatible = Offer{*c.release, c.source};
      break;
    }
    // Only the newest candidate is reported as held back. Running 1.0.0 with 1.2.0 and 1.1.0 on
    // offer, and one server refusing 1.2.0: held_back is 1.2.0, compatible is 1.1.0, and both are
    // set.
    if (i == 0) {
      result.held_back = Offer{*c.release, c.source};
      result.held_back_by = std::move(refusing);
    }
  }
  return result;
}

ShellResult<CheckResult> check_for_updates(AppState& state, std::string_view running, std::string_view target) {
  Prefs snapshot = registry_snapshot(state);
  if (snapshot.updates.mode == UpdateMode::Off) return CheckResult{};
  auto running_version = version_text(running);
  TARNELO_TRY(running_version);
  std::vector<ServerAnswer> answers;
  for (const ServerRecord& server : snapshot.servers) {
    auto answer = fetch_release(state, server.url, server.name);
    if (!answer) {
      log::info(kUpdateLogTarget, "update check: server skipped",
                {{"server", server.url}, {"error", answer.error().message}});
      continue;
    }
    answers.push_back(std::move(*answer));
  }
  // After going back from 1.2.0, releases up to and including 1.2.0 are dropped from each answer
  // and 1.3.0 stays. The answers themselves remain, so their servers can still refuse a release.
  if (const auto& back = snapshot.update_state.went_back_from) {
    if (auto left = parse_version(*back)) {
      for (ServerAnswer& answer : answers)
        std::erase_if(answer.releases, [&](const AppRelease& r) {
          auto v = parse_version(r.version);
          return v && compare_versions(*v, *left) != std::strong_ordering::greater;
        });
    }
  }
  CheckResult result = choose_offers(*running_version, snapshot.updates.channel, target, answers);
  std::optional<std::string> candidate = result.compatible ? std::optional(result.compatible->release.version)
                                         : result.held_back ? std::optional(result.held_back->release.version)
                                                            : std::nullopt;
  bool announce = false;
  std::optional<std::string> dropped, dropped_partial;
  auto saved = update_registry(state, [&](Prefs& prefs) {
    UpdateState& u = prefs.update_state;
    u.last_check = last_check_now();
    u.compatible = result.compatible;
    u.held_back = result.held_back;
    u.held_back_by = result.held_back_by;
    // Each candidate is announced once, however many checks find it. With no candidate the old
    // value stays, so a version that vanishes and returns is not announced again.
    if (candidate && u.announced != candidate) {
      u.announced = candidate;
      announce = true;
    }
    if (u.pending) {
      auto pending = parse_version(u.pending->version);
      // A finished download that is no newer than the running version has nothing left to install.
      if (pending && compare_versions(*pending, *running_version) != std::strong_ordering::greater) {
        dropped = u.pending->file;
        u.pending.reset();
      }
    }
    // Nor is the rest of a download of such a version wanted.
    if (u.partial) {
      auto partial = parse_version(u.partial->version);
      if (!partial || compare_versions(*partial, *running_version) != std::strong_ordering::greater) {
        dropped_partial = u.partial->file;
        u.partial.reset();
      }
    }
  });
  if (dropped) remove_in(*dropped, pending_folder(state));
  if (dropped_partial) remove_in(*dropped_partial, pending_folder(state));
  TARNELO_TRY(saved);
  if (announce) emit_update_event(state, "available", "version", *candidate);
  return result;
}

}  // namespace tarnelo::app
