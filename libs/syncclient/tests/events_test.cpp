// The server event and chat step readers and their UI forms.
#include "syncclient/events.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace tarnelo::syncclient;
namespace json = tarnelo::base::json;

namespace {

const std::string kV = "01HZX3K9Q2W8E7R6T5Y4U3I2O1";  // not a ULID (I, O, U): used to build bad cases
// A valid vault id: 26 characters, with none of the letters I, L, O and U. The UI forms show it
// exactly like this, even for a frame in lower case.
const std::string kVaultText = "01HZX3K9Q2W8E7R6T5Y4V3J2N1";
const std::string kVaultTextLower = "01hzx3k9q2w8e7r6t5y4v3j2n1";
const std::string kConv = "01J00000000000000000000001";
const std::string kMsg = "01J00000000000000000000002";
// Sixty-four lower-case hex digits. The parentheses matter: with braces the pair would be read as
// an initializer list and give the two characters "@a" instead.
const std::string kHash = std::string(64, 'a');

// Reads a frame and writes its UI form as compact JSON text. A refusal comes back as "refused: "
// plus the reason, so a test can compare one string in both cases; UI forms start with "{" and
// cannot be mistaken for a refusal.
std::string ui(std::string_view frame) {
  auto e = parse_ws_event(frame);
  if (!e) return "refused: " + e.error().message;
  return json::dump_compact(ws_event_json(*e));
}

// Builds a valid notify frame. The extra text is pasted in just before the closing brace, so it
// has to be empty or start with a comma, as in ,"ciphertext":null.
std::string notify(const std::string& extra) {
  return R"({"type":"notify","vault":")" + kVaultText + R"(","conversation":")" + kConv + R"(","message":")" + kMsg +
         R"(","sender":"s","senderName":"Ann","kind":"direct","at":"2026-01-01T00:00:00Z")" + extra + "}";
}

}  // namespace

TEST(WsEventReader, RefusesAndAcceptsLikeTheTable) {
  struct Case {
    std::string frame;
    bool accepted;
    std::string why;
  };
  std::string vault_ev = R"({"type":"vault","event":"wipe","vault":")";
  // The object of the frame counts as a level of its own: 127 arrays inside it make 128 levels,
  // which pass, and 128 arrays make 129, which are refused.
  std::string nest128 = std::string(127, '[') + std::string(127, ']');
  std::string nest129 = std::string(128, '[') + std::string(128, ']');
  // Id cases change one thing at a time: substr(1) drops the leading 0 and leaves 25 characters,
  // the added 0 makes 27, and "U" plus substr(1) is 26 again, so that just the letter is wrong. A
  // repeated key is refused when it is the type or a field the event uses, while an unknown
  // repeated key is ignored. White space may follow the object, but a further character or a
  // second value refuses the frame. The ciphertext may be absent or null, yet a number there is an
  // error and not read as absent.
  const Case cases[] = {
      {vault_ev + kVaultText + R"("})", true, "upper-case id"},
      {vault_ev + kVaultTextLower + R"("})", true, "lower-case id"},
      {vault_ev + kVaultText.substr(1) + R"("})", false, "25-character id"},
      {vault_ev + kVaultText + R"(0"})", false, "27-character id"},
      {vault_ev + "U" + kVaultText.substr(1) + R"("})", false, "letter U"},
      {vault_ev + kV + R"("})", false, "letters I and O"},
      {R"({"type":"Ping"})", false, "tag in another case"},
      {R"({"type":"ping","type":"ping"})", false, "duplicate type"},
      {R"({"vault":"x"})", false, "no type"},
      {R"({"type":7})", false, "type not a string"},
      {R"({"type":"pong"})", false, "unknown tag"},
      {R"({"type":"ping","anything":[1,{"a":null}]})", true, "ping ignores the rest"},
      {R"({"event":"wipe","vault":")" + kVaultText + R"(","type":"vault"})", true, "type last"},
      {R"({"type":"vault","vault":")" + kVaultText + R"(","vault":")" + kVaultText + R"(","event":"wipe"})", false,
       "duplicate known field"},
      {vault_ev + kVaultText + R"(","x":1,"x":{"y":2}})", true, "duplicate unknown key ignored"},
      {vault_ev + kVaultText + R"("})" + "\n", true, "trailing newline"},
      {vault_ev + kVaultText + R"("})" + " \t\r\n", true, "trailing white space"},
      {vault_ev + kVaultText + R"("}x)", false, "trailing x"},
      {vault_ev + kVaultText + R"("} {})", false, "a second value"},
      {R"({"type":"vault","event":"Wipe","vault":")" + kVaultText + R"("})", false, "word in another case"},
      {R"({"type":"vault","event":"wipe"})", false, "missing field"},
      {R"({"type":"vault","event":null,"vault":")" + kVaultText + R"("})", false, "null word"},
      {R"({"type":"tunnel","peer":null,"state":"up"})", false, "null text"},
      {R"({"type":"tunnel","peer":5,"state":"up"})", false, "number as text"},
      {R"({"type":"ping","deep":)" + nest128 + "}", true, "128 levels"},
      {R"({"type":"ping","deep":)" + nest129 + "}", false, "129 levels"},
      {"[\"ping\"]", false, "array form"},
      {"\"ping\"", false, "not an object"},
      {"null", false, "null"},
      {"", false, "empty frame"},
      {notify(""), true, "notify without ciphertext"},
      {notify(R"(,"ciphertext":null)"), true, "notify with null ciphertext"},
      {notify(R"(,"ciphertext":1)"), false, "ciphertext not a string"},
      {notify(R"(,"ciphertext":"a","ciphertext":"b")"), false, "ciphertext twice"},
      {R"({"type":"job","vault":")" + kVaultText + R"(","run":")" + kConv + R"(","name":"n","status":"canceled"})",
       true, "canceled"},
      {R"({"type":"job","vault":")" + kVaultText + R"(","run":")" + kConv + R"(","name":"n","status":"cancelled"})",
       false, "cancelled with two l"},
      {R"({"type":"job","vault":")" + kVaultText + R"(","run":")" + kConv + R"(","name":"n","status":"Canceled"})",
       false, "Canceled"},
  };
  for (const auto& c : cases) {
    auto e = parse_ws_event(c.frame);
    EXPECT_EQ(e.has_value(), c.accepted) << c.why << ": " << c.frame.substr(0, 120);
  }

  // A notify event without kind, at, sender or senderName is refused.
  for (std::string missing : {"kind", "at", "sender", "senderName"}) {
    nlohmann::json j = nlohmann::json::parse(notify(""));
    // One field goes per round and the rest stays valid, so a refusal can be put down to that
    // field.
    j.erase(missing);
    EXPECT_FALSE(parse_ws_event(j.dump())) << missing;
  }
}

TEST(WsEventReader, UiFormsAreRebuiltFromTheValues) {
  // Ids upper case, extras dropped, keys sorted, ciphertext only when present.
  EXPECT_EQ(ui(R"({"vault":")" + kVaultTextLower + R"(","event":"wipe","server":"x","type":"vault"})"),
            R"({"event":"wipe","type":"vault","vault":")" + kVaultText + R"("})");
  // The vault is not part of a ping, so its value is not checked: "whatever" is no id and the
  // frame still passes, with the key gone from the UI form.
  EXPECT_EQ(ui(R"({"type":"ping","vault":"whatever"})"), R"({"type":"ping"})");
  EXPECT_EQ(ui(notify(R"(,"ciphertext":"c2VjcmV0")")),
            R"({"at":"2026-01-01T00:00:00Z","ciphertext":"c2VjcmV0","conversation":")" + kConv +
                R"(","kind":"direct","message":")" + kMsg +
                R"(","sender":"s","senderName":"Ann","type":"notify","vault":")" + kVaultText + R"("})");
  // Null and absent come to the same event, and the key is then left out of the UI form
  // altogether, not written with null.
  EXPECT_EQ(ui(notify(R"(,"ciphertext":null)")), ui(notify("")));
  EXPECT_EQ(ui(notify("")).find("ciphertext"), std::string::npos);
  // The same key `change` means three things.
  EXPECT_EQ(ui(R"({"type":"message","vault":")" + kVaultText + R"(","conversation":")" + kConv + R"(","id":")" + kMsg +
               R"(","change":"edit"})"),
            R"({"change":"edit","conversation":")" + kConv + R"(","id":")" + kMsg + R"(","type":"message","vault":")" +
                kVaultText + R"("})");
  EXPECT_EQ(ui(R"({"type":"conversation","vault":")" + kVaultText + R"(","conversation":")" + kConv +
               R"(","change":"members"})"),
            R"({"change":"members","conversation":")" + kConv + R"(","type":"conversation","vault":")" + kVaultText +
                R"("})");
  EXPECT_EQ(ui(R"({"type":"read","conversation":")" + kConv + R"(","upTo":")" + kMsg + R"("})"),
            R"({"conversation":")" + kConv + R"(","type":"read","upTo":")" + kMsg + R"("})");
  EXPECT_EQ(
      ui(R"({"type":"mls","vault":")" + kVaultText + R"(","conversation":")" + kConv + R"(","pending":"remove"})"),
      R"({"conversation":")" + kConv + R"(","pending":"remove","type":"mls","vault":")" + kVaultText + R"("})");
  // Texts keep their characters; escapes may be spelled anew.
  EXPECT_EQ(ui(R"({"type":"tunnel","peer":"\u00e9\"<b>","state":"down"})"),
            "{\"peer\":\"\xC3\xA9\\\"<b>\",\"state\":\"down\",\"type\":\"tunnel\"}");

  // What the sink receives is the same UI form, on the caller's thread.
  std::vector<nlohmann::json> got;
  auto ev = parse_ws_event(R"({"type":"access","vault":")" + kVaultText + R"(","event":"revoked"})");
  ASSERT_TRUE(ev);
  // The sink keeps a reference to the local vector, which is read right after the call. Both rest
  // on the sink being called before ws_event_to_json returns.
  ws_event_to_json([&](const nlohmann::json& v) { got.push_back(v); }, *ev);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::dump_compact(got[0]), R"({"event":"revoked","type":"access","vault":")" + kVaultText + R"("})");
}

TEST(WsEventReader, ChangeRecords) {
  // Leaves the event open at the value of change, so what follows must bring the record and one
  // more brace. In the first case 10:30:00.250+02:00 becomes 08:30:00.250Z with its milliseconds
  // kept, "e" and U+0301 join into one "é" (bytes C3 A9), and the null hash and the unknown x
  // vanish.
  std::string head = R"({"type":"change","vault":")" + kVaultText + R"(","change":)";
  // Offsets are held as UTC; decomposed paths come out composed; lower-case device ids upper.
  EXPECT_EQ(ui(head +
               R"({"rev":7,"op":"rename","path":"Cafe\u0301.md","fromPath":"a.md","hash":null,"size":12,)"
               R"("at":"2026-05-01T10:30:00.250+02:00","origin":{"device":")" +
               kVaultTextLower + R"("},"x":1}})"),
            R"({"change":{"at":"2026-05-01T08:30:00.250Z","fromPath":"a.md","op":"rename","origin":{"device":")" +
                kVaultText + "\"},\"path\":\"Caf\xC3\xA9.md\",\"rev\":7,\"size\":12},\"type\":\"change\",\"vault\":\"" +
                kVaultText + "\"}");
  EXPECT_EQ(ui(head + R"({"rev":1,"op":"put","path":"a.md","hash":")" + kHash +
               R"(","size":0,"at":"2026-05-01T08:30:00Z","origin":"replica"}})"),
            R"({"change":{"at":"2026-05-01T08:30:00Z","hash":")" + kHash +
                R"(","op":"put","origin":"replica","path":"a.md","rev":1,"size":0},"type":"change","vault":")" +
                kVaultText + R"("})");
  // The valid end of a record, without a leading comma or a closing brace. Cases that use it fail
  // for what stands before it; those that spoil the time or the origin write these fields out
  // themselves.
  std::string good = R"("size":0,"at":"2026-05-01T08:30:00Z","origin":"local")";
  // "device" as a bare word is refused because that origin needs its id, and an origin object may
  // not name two kinds at once. The upper-case hash shows that hashes, unlike ids, are not brought
  // to one case but refused. The last entry lacks rev, which has no default.
  const std::string refused[] = {
      R"({"rev":-1,"op":"put","path":"a.md",)" + good + "}",
      R"({"rev":1.5,"op":"put","path":"a.md",)" + good + "}",
      R"({"rev":1,"op":"move","path":"a.md",)" + good + "}",
      R"({"rev":1,"op":"put","path":"/a.md",)" + good + "}",
      R"({"rev":1,"op":"put","path":"a/../b.md",)" + good + "}",
      R"({"rev":1,"op":"put","path":"a.md","hash":")" + std::string(64, 'A') + R"(",)" + good + "}",
      R"({"rev":1,"op":"put","path":"a.md","rev":1,)" + good + "}",
      R"({"rev":1,"op":"put","path":"a.md","size":0,"at":"yesterday","origin":"local"})",
      R"({"rev":1,"op":"put","path":"a.md","size":0,"at":"2026-05-01T08:30:00Z","origin":"device"})",
      R"({"rev":1,"op":"put","path":"a.md","size":0,"at":"2026-05-01T08:30:00Z","origin":{"job":"a","peer":"b"}})",
      R"({"op":"put","path":"a.md",)" + good + "}",
  };
  for (const auto& c : refused) EXPECT_FALSE(parse_ws_event(head + c + "}")) << c;
}

TEST(ChatSteps, ReaderAndUiForms) {
  // The step is pasted raw into a chat event and goes through parse_ws_event like any other frame.
  // Duplicate keys inside the step therefore reach the reader as written.
  auto step = [](const std::string& s) {
    return ui(R"({"type":"chat","conversation":")" + kConv + R"(","step":)" + s + "}");
  };
  auto step_ui = [](const std::string& inner) {
    return R"({"conversation":")" + kConv + R"(","step":)" + inner + R"(,"type":"chat"})";
  };
  // Golden key orders.
  EXPECT_EQ(
      step(R"({"kind":"confirm","id":"q1","action":"move","vault":")" + kVaultTextLower +
           R"(","path":"a.md","to":"b/a.md","rewrites":3})"),
      step_ui(R"({"action":"move","id":"q1","kind":"confirm","path":"a.md","rewrites":3,"to":"b/a.md","vault":")" +
              kVaultText + R"("})"));
  EXPECT_EQ(step(R"({"text":"","kind":"text","message":"m","usage":{}})"), step_ui(R"({"kind":"text","text":""})"));
  // The arguments are free JSON and are passed on whole. Keys come out sorted and numbers are
  // written anew, so 1.50 turns into 1.5.
  EXPECT_EQ(step(R"({"kind":"toolCall","name":"read","arguments":{"b":1.50,"a":[true]}})"),
            step_ui(R"({"arguments":{"a":[true],"b":1.5},"kind":"toolCall","name":"read"})"));
  EXPECT_EQ(step(R"({"kind":"toolCall","name":"read","arguments":null})"),
            step_ui(R"({"arguments":null,"kind":"toolCall","name":"read"})"));
  EXPECT_EQ(step(R"({"kind":"citation","vault":")" + kVaultText + R"(","path":"n.md","anchor":null})"),
            step_ui(R"({"kind":"citation","path":"n.md","vault":")" + kVaultText + R"("})"));
  // 4294967295 is 2^32 - 1, the highest token count taken; one more is refused below. The cost is
  // held as a double, so the integer 3 is written as 3.0.
  EXPECT_EQ(step(R"({"kind":"done","usage":{"inputTokens":4294967295,"outputTokens":0,"costUsd":3}})"),
            step_ui(R"({"kind":"done","usage":{"costUsd":3.0,"inputTokens":4294967295,"outputTokens":0}})"));
  EXPECT_EQ(step(R"({"kind":"done","usage":{"inputTokens":1,"outputTokens":2,"costUsd":null}})"),
            step_ui(R"({"kind":"done","usage":{"inputTokens":1,"outputTokens":2}})"));
  // A cost of 0 is a known cost and stays, as 0.0, whereas the null above means no cost and leaves
  // the key out.
  EXPECT_EQ(step(R"({"kind":"done","usage":{"inputTokens":1,"outputTokens":2,"costUsd":0}})"),
            step_ui(R"({"kind":"done","usage":{"costUsd":0.0,"inputTokens":1,"outputTokens":2}})"));
  EXPECT_EQ(step(R"({"kind":"error","message":"no model"})"), step_ui(R"({"kind":"error","message":"no model"})"));
  // A failure in the server's words, without its escapes and line breaks.
  EXPECT_EQ(step(R"({"kind":"error","message":"\u001b[2Jno\r\nmodel"})"), step_ui(R"({"kind":"error","message":"[2Jno  model"})"));

  // Token counts must be written as plain integers: 10.0 and 1e3 are whole numbers, but their
  // spelling makes them floating-point to the parser, and "10" is a string. A repeated optional
  // key is refused even when both values are null, so the reader has to note that a key was seen
  // apart from whether it gave a value.
  const std::string refused[] = {
      R"({"text":"a"})",
      R"({"kind":"text","kind":"text","text":"a"})",
      R"({"kind":null,"text":"a"})",
      R"({"kind":"Text","text":"a"})",
      R"({"kind":"text","text":null})",
      R"({"kind":"toolCall","name":"read"})",
      R"({"kind":"done"})",
      R"({"kind":"done","usage":{"inputTokens":1}})",
      R"({"kind":"done","usage":{"inputTokens":4294967296,"outputTokens":0}})",
      R"({"kind":"done","usage":{"inputTokens":-1,"outputTokens":0}})",
      R"({"kind":"done","usage":{"inputTokens":1.5,"outputTokens":0}})",
      R"({"kind":"done","usage":{"inputTokens":10.0,"outputTokens":0}})",
      R"({"kind":"done","usage":{"inputTokens":1e3,"outputTokens":0}})",
      R"({"kind":"done","usage":{"inputTokens":"10","outputTokens":0}})",
      R"({"kind":"done","usage":{"inputTokens":1,"outputTokens":2,"costUsd":null,"costUsd":null}})",
      R"({"kind":"confirm","id":"q","action":"move","vault":")" + kVaultText + R"(","path":"a.md","rewrites":"3"})",
      R"({"kind":"confirm","id":"q","action":"move","vault":")" + kVaultText +
          R"(","path":"a.md","to":null,"to":null})",
      R"({"kind":"citation","vault":")" + kVaultText + R"(","path":"/n.md"})",
      R"({"kind":"citation","vault":")" + kVaultText + R"(","path":"a/../n.md"})",
      R"({"kind":"citation","vault":")" + kVaultText.substr(1) + R"(","path":"n.md"})",
  };
  // rfind with position 0 asks whether the text starts with "refused", the prefix ui() gives an
  // error.
  for (const auto& s : refused) EXPECT_EQ(step(s).rfind("refused", 0), 0u) << s;

  // Decomposed paths come out composed (NFC).
  EXPECT_EQ(step(R"({"kind":"citation","vault":")" + kVaultText + R"(","path":"Cafe\u0301.md"})"),
            step_ui("{\"kind\":\"citation\",\"path\":\"Caf\xC3\xA9.md\",\"vault\":\"" + kVaultText + "\"}"));
  // A cost that is not a finite number is written as null.
  EXPECT_EQ(json::dump_compact(usage_to_json(Usage{1, 2, std::numeric_limits<double>::infinity()})),
            R"({"costUsd":null,"inputTokens":1,"outputTokens":2})");
}
