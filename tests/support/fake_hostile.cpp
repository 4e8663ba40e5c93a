/*
 * Makes hostile answers in two ways: generators that hand out a body piece by piece, and
 * transforms that parse a finished body, change it and write it again. A generator fills `out` and
 * returns true, or returns false once the body is over. The progress of the JSON and dripping
 * generators sits behind shared pointers, so copies of one std::function continue the same body,
 * and a fresh answer needs a fresh stream. The transforms share one tree walk, each_value, and
 * differ in the change they make to a value.
 */
#include "support/fake_hostile.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <set>

namespace tarnelo::testing {

namespace {

using json = nlohmann::json;

constexpr std::size_t kPiece = 64 * 1024;

// Whole "0," pairs only, 32768 of them in 64 KiB, so pieces can follow one another or be cut at an
// even length and the list stays well formed.
std::string zeros_piece() {
  std::string piece;
  piece.reserve(kPiece);
  while (piece.size() + 2 <= kPiece) piece += "0,";
  return piece;
}

bool is_ulid(const std::string& s) {
  if (s.size() != 26) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    // The inner cast is needed because toupper is undefined for a negative char. Lower-case ids
    // pass as well.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U');
  });
}

bool is_url(const std::string& s) { return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0; }

// Lists nested `levels` deep around a 0.
json nested(int levels) {
  json v = 0;
  // json::array is spelled out so that every round adds exactly one list: nested(2) goes from 0 to
  // [0] to [[0]].
  for (int k = 0; k < levels; ++k) v = json::array({std::move(v)});
  return v;
}

// Applies `change` to every member value and element below the top, depth
// first; `depth` counts the containers around the value.
void each_value(json& v, int depth, const std::function<void(json&, const std::string* key, int depth)>& change) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Children come before their parent, so a change that replaces the parent cannot hide them,
      // and what a change puts in is not walked. In {"a":{"b":1}} from depth 0, b is changed first
      // with depth 2, then a with depth 1.
      each_value(it.value(), depth + 1, change);
      const std::string key = it.key();
      change(it.value(), &key, depth + 1);
    }
  } else if (v.is_array()) {
    for (auto& item : v) {
      each_value(item, depth + 1, change);
      change(item, nullptr, depth + 1);
    }
  }
}

// The replace handler swaps invalid UTF-8 for U+FFFD; the default one would throw.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

json wrong_type(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return json::array();
    case json::value_t::array: return json::object();
    case json::value_t::string: return 12345;
    case json::value_t::boolean: return "yes";
    case json::value_t::null: return json::object();
    default: return "12345";
  }
}

}  // namespace

std::function<bool(std::string& out)> huge_json_stream(std::uint64_t bytes) {
  // "[" + "0," × (k-1) + "0" + a blank when the length is even + "]".
  bytes = std::max<std::uint64_t>(bytes, 3);
  struct State {
    std::uint64_t pairs;  // "0," still to send
    bool opened = false, closed = false;
    bool pad;
  };
  // For 10 bytes: 7 / 2 gives 3 pairs and the odd rest asks for the blank, so "[", "0,0,0," and "0
  // ]" make 1 + 6 + 3. The minimum of 3 above keeps the unsigned subtraction from wrapping.
  auto state = std::make_shared<State>(State{(bytes - 3) / 2, false, false, (bytes - 3) % 2 == 1});
  auto piece = std::make_shared<const std::string>(zeros_piece());
  return [state, piece](std::string& out) {
    // The closing piece itself returned true; the end is told only by the call after it.
    if (state->closed) return false;
    if (!state->opened) {
      state->opened = true;
      out = "[";
      return true;
    }
    if (state->pairs > 0) {
      const std::uint64_t n = std::min<std::uint64_t>(state->pairs, piece->size() / 2);
      out.assign(*piece, 0, static_cast<std::size_t>(n * 2));
      state->pairs -= n;
      return true;
    }
    out = state->pad ? "0 ]" : "0]";
    state->closed = true;
    return true;
  };
}

std::function<bool(std::string& out)> endless_json_stream() {
  auto started = std::make_shared<bool>(false);
  auto piece = std::make_shared<const std::string>(zeros_piece());
  return [started, piece](std::string& out) {
    if (!*started) {
      *started = true;
      out = "[";
      return true;
    }
    // Each piece ends in a comma and no "]" ever follows, so the text is never complete JSON.
    out = *piece;
    return true;
  };
}

std::function<bool(std::string& out)> dripping_stream(const FakeServer& server, std::string text, Millis every) {
  auto sent = std::make_shared<std::size_t>(0);
  auto bytes = std::make_shared<const std::string>(std::move(text));
  // The server is held by reference and must outlive the stream, while the text is shared and
  // lives as long as the stream does.
  return [&server, sent, bytes, every](std::string& out) {
    if (!server.sleep_for(every)) return false;
    out = *sent < bytes->size() ? bytes->substr((*sent)++, 1) : std::string(" ");
    return true;
  };
}

std::function<bool(std::string& out)> trickle_stream(const FakeServer& server, std::size_t piece, Millis every) {
  return [&server, piece, every](std::string& out) {
    if (!server.sleep_for(every)) return false;
    out.assign(piece, '\0');
    return true;
  };
}

// sinceRev=41 answers revision 42 with "Pages/42.md" and latestRev 42. A missing or non-numeric
// sinceRev counts as 0 and gives revision 1.
FakeResponse endless_pages(const FakeRequest& request) {
  std::uint64_t since = 0;
  if (auto asked = request.query_param("sinceRev")) since = std::strtoull(asked->c_str(), nullptr, 10);
  const std::uint64_t rev = since + 1;
  json change = {{"op", "put"},
                 {"rev", rev},
                 {"path", "Pages/" + std::to_string(rev) + ".md"},
                 {"hash", std::string(64, 'a')},
                 {"size", 1},
                 {"at", "2026-01-01T00:00:00Z"},
                 {"origin", {{"device", "01HZZZZZZZZZZZZZZZZZZZZZZZ"}}}};
  return FakeResponse::json(
      {{"journalId", "endless"}, {"changes", json::array({change})}, {"latestRev", rev}, {"truncated", true}});
}

std::optional<std::function<std::string(std::string body)>> hostile_transform(std::string_view mode, HostileIds ids) {
  using Change = std::function<void(json&)>;
  Change change;
  if (mode == "nulls") {
    change = [](json& top) { each_value(top, 0, [](json& v, const std::string*, int) { v = nullptr; }); };
  } else if (mode == "types") {
    change = [](json& top) { each_value(top, 0, [](json& v, const std::string*, int) { v = wrong_type(v); }); };
  } else if (mode == "deep") {
    change = [](json& top) {
      auto deepen = [](json& v, int depth) {
        // The object is at `depth`; its new member's lists start one below.
        if (v.is_object() && depth < kReaderDepthLimit) v["deep"] = nested(kReaderDepthLimit - depth);
      };
      each_value(top, 1, [&](json& v, const std::string*, int depth) { deepen(v, depth); });
      // The top comes last, so the lists it gains are not walked.
      deepen(top, 1);
    };
  } else if (mode == "foreign") {
    change = [ids](json& top) {
      auto swap = [&](json& v) {
        if (!v.is_string()) return;
        // `s` refers into v and is gone once v is assigned, so nothing may read it after either
        // assignment.
        const auto& s = v.get_ref<const std::string&>();
        if (is_ulid(s)) v = ids.foreign_id;
        else if (is_url(s)) v = ids.foreign_url;
      };
      each_value(top, 0, [&](json& v, const std::string*, int) { swap(v); });
      swap(top);
    };
  } else if (mode == "dotdot") {
    change = [](json& top) {
      static const std::set<std::string> kNamed = {"id", "path", "fromPath", "vault", "conversation", "device",
                                                   "name", "file", "folder", "book", "calendar", "message"};
      each_value(top, 0, [](json& v, const std::string* key, int) {
        if (!v.is_string()) return;
        // List elements have no key and get the prefix: {"path":"a.md","tags":["x"]} becomes
        // {"path":"..","tags":["../../../x"]}.
        if (key && kNamed.count(*key)) v = "..";
        else v = "../../../" + v.get<std::string>();
      });
    };
  } else if (mode == "origin") {
    change = [](json& top) {
      each_value(top, 0, [](json& v, const std::string* key, int) {
        if (key && *key == "origin") v = json{{"robot", nullptr}};
      });
    };
  } else {
    return std::nullopt;
  }
  return [change](std::string body) {
    // With false as the third argument a parse error gives a discarded value instead of an
    // exception.
    json v = json::parse(body, nullptr, false);
    if (v.is_discarded()) return body;
    change(v);
    return dump(v);
  };
}

}  // namespace tarnelo::testing
