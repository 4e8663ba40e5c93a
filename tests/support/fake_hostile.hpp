// Hostile answers for the fake's fault rules: bodies made as they are sent
// (so a 100 MB or an endless answer costs the fake nothing) and changes to
// the body a route's own handler answered, so that every route can be given
// the same hostile shapes without a script of its own.
//
//   huge      a JSON array of `bytes` bytes, "[0,0,…,0]", sent chunked
//   endless   "[0,0,0,…" for as long as the client reads
//   nulls     every member and element of the answer becomes null
//   types     every member and element becomes a value of another type
//             (text ↔ number, a boolean a text, an object an empty list,
//             a list an empty object)
//   deep      every object gains a member "deep" nested in lists to the
//             client reader's limit of 127 levels at that place, while the
//             answer keeps its own members, so a reader that only checks
//             the members it knows keeps the nesting
//   foreign   every id (a 26-character ULID) becomes `foreign_id` and every
//             http(s) URL `foreign_url`: another vault, another server
//   dotdot    every text gains "../../../" in front, and members named like
//             a path or an id become ".."
//   origin    every member named "origin" becomes {"robot": null}, a kind
//             of change origin no reader knows
//   pages     (a change feed) one more page after every page asked
//   dripping  a body a byte at a time, without an end
//   trickle   a body of zero bytes at a steady pace, without an end
//
// A body that is not JSON is sent as it is.
#pragma once

#include "support/fake_server.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnelo::testing {

// The deepest nesting the program's JSON reader takes.
inline constexpr int kReaderDepthLimit = 127;

// "[0,0,…,0]" of exactly `bytes` bytes (at least 3), piece by piece.
std::function<bool(std::string& out)> huge_json_stream(std::uint64_t bytes);
// "[0,0,0,…" without an end.
std::function<bool(std::string& out)> endless_json_stream();
// `text` one byte every `every`, then a blank every `every` for as long as
// the client reads: an answer that never ends, at a pace no idle time-out
// stops (a server answering a byte at a time). Ends when `server` stops.
std::function<bool(std::string& out)> dripping_stream(const FakeServer& server, std::string text, Millis every);
// `piece` zero bytes every `every`, for as long as the client reads: a pace
// that keeps above a minimum rate and never ends (a server that announces
// far more than it will send). Ends when `server` stops.
std::function<bool(std::string& out)> trickle_stream(const FakeServer& server, std::size_t piece, Millis every);

// A change feed without an end: each page answers the one change after the
// revision asked (a new page of its own) and says more follow, so a reader
// that trusts "truncated" asks for ever.
FakeResponse endless_pages(const FakeRequest& request);

struct HostileIds {
  std::string foreign_id = "01HZZZZZZZZZZZZZZZZZZZZZZZ";
  std::string foreign_url = "http://127.0.0.1:9";
};

// The change named by `mode` ("nulls", "types", "deep", "foreign",
// "dotdot", "origin"), or nullopt for a mode of another name.
std::optional<std::function<std::string(std::string body)>> hostile_transform(std::string_view mode,
                                                                              HostileIds ids = {});

}  // namespace tarnelo::testing
