// The fake server's calendar and contacts API, for vaults without a local
// copy on the device.
//
//   FakeServer server;
//   FakeCalendar cal(server, "token-ann");           // the bearer it takes
//   cal.set_events(vault, json::array({…}));        // GET …/calendar/events answer
//   … the app calls the routes below …
//   cal.requests()                                  // every request, in order
//
// Routes (all under /api/v1/vaults/{vault}):
//   GET    /calendar/events            the events set for the vault (default [])
//   PUT    /calendar/events/{id}       stores the body as the event, answers it with "id"
//   DELETE /calendar/events/{id}       404 not_found "no event {id}" when absent
//   GET    /contacts                   the contacts set for the vault (default [])
//   PUT    /contacts/{id}              stores the body, answers it with "id"
//   DELETE /contacts/{id}              404 not_found "no contact {id}" when absent
//   POST   /addressbooks/{book}/import needs content-type text/vcard, else 415;
//                                      answers {"imported": cards in the text}
// Each route answers 401 without the bearer. set_answer replaces the answer
// of a GET for odd shapes, fail makes every route of the vault fail.
// Thread-safe; routes registered later on the same server win.
#pragma once

#include "support/fake_api.hpp"
#include "support/fake_server.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::testing {

class FakeCalendar {
 public:
  // With `api`, any session the FakeApi knows is let in instead of `token`.
  FakeCalendar(FakeServer& server, std::string token, const FakeApi* api = nullptr);
  FakeCalendar(const FakeCalendar&) = delete;
  FakeCalendar& operator=(const FakeCalendar&) = delete;

  void set_events(const std::string& vault, nlohmann::json events);
  void set_contacts(const std::string& vault, nlohmann::json contacts);
  // The raw answer of both GET routes of the vault.
  void set_answer(const std::string& vault, nlohmann::json body);
  void fail(const std::string& vault, int status, std::string code, std::string message);

  struct Seen {
    std::string method;
    std::string path;   // raw, as sent
    std::string query;  // raw, as sent
    std::optional<std::string> content_type;
    std::string body;
  };
  std::vector<Seen> requests() const;
  std::optional<nlohmann::json> event(const std::string& vault, const std::string& id) const;

 private:
  struct Vault {
    std::map<std::string, nlohmann::json> events;  // by id
    std::map<std::string, nlohmann::json> contacts;
    std::optional<nlohmann::json> listed_events;
    std::optional<nlohmann::json> listed_contacts;
    std::optional<nlohmann::json> answer;
    std::optional<FakeResponse> error;
  };
  FakeResponse handle(const FakeRequest& request, const std::string& route);

  std::string token_;
  const FakeApi* api_;
  mutable std::mutex m_;
  std::map<std::string, Vault> vaults_;
  std::vector<Seen> seen_;
};

}  // namespace tarnelo::testing
