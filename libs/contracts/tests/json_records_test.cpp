/*
 * Pins the JSON layer's exact texts: what records are written as, what is read back and how
 * refusals are worded. Small records declare a name and a tuple of fields, and the tests drive
 * them through the generic writer and readers, mostly with tables of input and expected text.
 * Reading runs in three modes: from a parsed node, with no position in the message; from text,
 * with line and column appended; and salvaging, where a bad field is reported and the rest kept.
 * Whole messages are compared, so a changed word in the reader breaks expectations here.
 */
#include "base/json.hpp"
#include "base/json_text.hpp"
#include "base/json_write.hpp"
#include "contracts/json_types.hpp"
#include "contracts/store.hpp"
#include "contracts/words.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>

using namespace tarnelo::contracts;
using namespace tarnelo::base;
namespace json = tarnelo::base::json;

namespace {

// The length message counts both fields, so an empty array is told to hold 2 elements although
// port may be left out.
struct Inner {
  std::string name;
  std::optional<std::uint16_t> port;
  static constexpr std::string_view json_name = "Inner";
  static constexpr auto json_fields() {
    return std::tuple{json::field("name", &Inner::name), json::field("port", &Inner::port)};
  }
};

// The array form is matched to the tuple in json_fields by position, so conversation is the
// seventh element. A plain field must be present unless its type is optional; a field_default one
// keeps the member's initial value when absent, here true, an empty list and Ask.
struct Sample {
  std::string vault;
  std::uint32_t size = 0;
  std::optional<std::string> note;
  bool flag = true;
  std::vector<Inner> inner;
  UpdateMode mode = UpdateMode::Ask;
  std::string conversation;
  static constexpr std::string_view json_name = "Sample";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &Sample::vault),
                      json::field("size", &Sample::size),
                      json::field("note", &Sample::note),
                      json::field_default("flag", &Sample::flag),
                      json::field_default("inner", &Sample::inner),
                      json::field_default("mode", &Sample::mode),
                      json::field("conversation", &Sample::conversation)};
  }
};

// Messages show json_name and not the C++ name: a failed read speaks of struct VaultArgs.
struct One {
  std::string vault;
  static constexpr std::string_view json_name = "VaultArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("vault", &One::vault)}; }
};

// Members whose types parse their own text; a refused id surfaces as that parser's message, such
// as "invalid length".
struct Ids {
  Ulid id;
  std::optional<Timestamp> until;
  static constexpr std::string_view json_name = "Ids";
  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &Ids::id), json::field("until", &Ids::until)};
  }
};

// An answer record: an id written as its text, a member always written
// (null when empty) and one left out when empty.
struct Written {
  VaultId vault;
  std::optional<std::string> rrule;
  std::optional<std::string> note;
  std::vector<Inner> inner;
  UpdateMode mode = UpdateMode::Ask;
  static constexpr std::string_view json_name = "Written";
  static constexpr auto json_fields() {
    // The two kinds of field part ways only on an empty optional: rrule is written as null, note
    // disappears. Reading takes both back as empty, which keeps the round trip exact.
    return std::tuple{json::field("vault", &Written::vault), json::field_or_null("rrule", &Written::rrule),
                      json::field("note", &Written::note), json::field("inner", &Written::inner),
                      json::field("mode", &Written::mode)};
  }
};

// A member null in one case and absent in another, and a list of maybes.
struct Maybe {
  // The outer level decides whether the member is written, the inner one whether it is null.
  std::optional<std::optional<std::string>> chosen;
  // Leaving out an element would shift the ones after it, so an empty slot is written as null.
  std::vector<std::optional<std::uint32_t>> slots;
  static constexpr std::string_view json_name = "Maybe";
  static constexpr auto json_fields() {
    return std::tuple{json::field("chosen", &Maybe::chosen), json::field("slots", &Maybe::slots)};
  }
};

struct NoMembers {
  static constexpr std::string_view json_name = "NoMembers";
  static constexpr auto json_fields() { return std::tuple{}; }
};

// The count is the nesting depth: nested_arrays(2) gives [[]].
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

// What the record writer writes, the reader reads back as the same record.
TEST(JsonWrite, ARecordWrittenReadsBackAsItWas) {
  const VaultId vault = *VaultId::parse("01J0000000000000000000000A");
  struct Case {
    Written record;
    std::string text;
  };
  // Members come out sorted by key, not in json_fields order, so vault is last although it is
  // declared first. The second case shows that an empty string is a value: note is written as "",
  // while the empty port of the second inner record is left out.
  const std::vector<Case> cases = {
      {{vault, std::nullopt, std::nullopt, {}, UpdateMode::Ask},
       R"({"inner":[],"mode":"ask","rrule":null,"vault":"01J0000000000000000000000A"})"},
      {{vault, "FREQ=DAILY", "", {{"a\"b", 8}, {"", std::nullopt}}, UpdateMode::Auto},
       R"({"inner":[{"name":"a\"b","port":8},{"name":""}],"mode":"auto","note":"","rrule":"FREQ=DAILY",)"
       R"("vault":"01J0000000000000000000000A"})"},
  };
  for (const auto& c : cases) {
    const std::string text = json::dump_compact(json::write_value(c.record));
    EXPECT_EQ(text, c.text);
    auto back = json::read_text<Written>(text);
    // Stops the test here on a failed read, since the lines below dereference the result.
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->vault, c.record.vault);
    EXPECT_EQ(back->rrule, c.record.rrule);
    EXPECT_EQ(back->note, c.record.note);
    // The loop indexes both lists by the expected size, so a shorter result has to end the test
    // first.
    ASSERT_EQ(back->inner.size(), c.record.inner.size());
    for (std::size_t i = 0; i < c.record.inner.size(); ++i) {
      EXPECT_EQ(back->inner[i].name, c.record.inner[i].name);
      EXPECT_EQ(back->inner[i].port, c.record.inner[i].port);
    }
    EXPECT_EQ(back->mode, c.record.mode);
  }
}

TEST(JsonWrite, AnOptionalInsideAnOptionalIsAbsentNullOrItsValue) {
  struct Case {
    Maybe record;
    std::string text;
  };
  // The inner optional is spelled out because a bare std::nullopt would empty the outer one, and
  // the member would be absent instead of null.
  const std::vector<Case> cases = {
      {{std::nullopt, {}}, R"({"slots":[]})"},
      {{std::optional<std::string>{}, {std::nullopt, 3u}}, R"({"chosen":null,"slots":[null,3]})"},
      {{std::optional<std::string>{""}, {}}, R"({"chosen":"","slots":[]})"},
      {{std::optional<std::string>{"ntfy"}, {0u}}, R"({"chosen":"ntfy","slots":[0]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump_compact(json::write_value(c.record)), c.text);
  EXPECT_EQ(json::dump_compact(json::write_value(NoMembers{})), "{}");
}

// Every input is valid JSON, so the refusal comes from reading the node into Sample. That includes
// the repeated key, which parsing lets through. The numbers sit on the edges: 4294967296 is one
// above the largest u32, 65536 one above the largest u16, and 16.0 is refused for being floating
// point although it is whole. Where vault and conversation are both missing, the first in field
// order is named.
TEST(JsonRecord, RefusalsInValueMode) {
  struct Case {
    std::string in;
    const char* text;
  } cases[] = {
      {R"({"vault":"v","size":1,"conversation":"c","vault":"w"})", "duplicate field `vault`"},
      {R"({"vault":"v","size":1})", "missing field `conversation`"},
      {R"({"size":1})", "missing field `vault`"},
      {R"({"vault":"v","size":"1","conversation":"c"})", "invalid type: string \"1\", expected u32"},
      {R"({"vault":"v","size":-1,"conversation":"c"})", "invalid value: integer `-1`, expected u32"},
      {R"({"vault":"v","size":4294967296,"conversation":"c"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"vault":"v","size":16.0,"conversation":"c"})", "invalid type: floating point `16.0`, expected u32"},
      {R"({"vault":null,"size":1,"conversation":"c"})", "invalid type: null, expected a string"},
      {R"({"vault":"v","size":1,"conversation":"c","flag":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"vault":"v","size":1,"conversation":"c","inner":{}})", "invalid type: map, expected a sequence"},
      {R"({"vault":"v","size":1,"conversation":"c","inner":[{"port":1}]})", "missing field `name`"},
      {R"({"vault":"v","size":1,"conversation":"c","inner":[["n",65536]]})", "invalid value: integer `65536`, expected u16"},
      {R"({"vault":"v","size":1,"conversation":"c","inner":[[]]})", "invalid length 0, expected struct Inner with 2 elements"},
      {R"({"vault":"v","size":1,"conversation":"c","inner":[5]})", "invalid type: integer `5`, expected struct Inner"},
      {R"({"vault":"v","size":1,"conversation":"c","mode":"OFF"})", "unknown variant `OFF`, expected one of `off`, `ask`, `auto`"},
      {R"({"vault":"v","size":1,"conversation":"c","mode":{"never":null}})", "unknown variant `never`, expected one of `off`, `ask`, `auto`"},
      {R"({"vault":"v","size":1,"conversation":"c","mode":{}})", "invalid value: map, expected map with a single key"},
      // The number of elements given, also when optional fields lie between
      // the array's end and the first missing required one.
      {R"(["v",1])", "invalid length 2, expected struct Sample with 7 elements"},
      {R"(["v"])", "invalid length 1, expected struct Sample with 7 elements"},
      {R"(["v",1,null,true,[],"ask","c","extra"])", "invalid length 8, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
  };
  for (const auto& c : cases) {
    auto node = json::parse(c.in);
    ASSERT_TRUE(node) << c.in;
    auto r = json::read_node<Sample>(*node);
    // Checked before error() is read, which may only be called on a failed result.
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message, c.text) << c.in;
  }
  // One-field records say "element", not "elements".
  auto one = json::read_node<One>(*json::parse("[]"));
  EXPECT_EQ(one.error().message, "invalid length 0, expected struct VaultArgs with 1 element");
  // A surplus is worded differently from a shortage: it gives the length but not the struct's name
  // or its number of elements.
  auto two = json::read_node<One>(*json::parse(R"(["a","b"])"));
  EXPECT_EQ(two.error().message, "invalid length 2, expected fewer elements in array");
}

TEST(JsonRecord, Acceptances) {
  // Unknown members are skipped, optional ones default, the array form fills
  // fields in order and an optional field missing before a required one
  // takes its default.
  auto a = json::read_node<Sample>(*json::parse(R"({"zzz":{"deep":[1,{"x":null}]},"conversation":"c","size":7,"vault":"v"})"));
  ASSERT_TRUE(a) << a.error().message;
  // The object form is free in its order: size is found although it comes after conversation and
  // an unknown member with nested content.
  EXPECT_EQ(a->size, 7u);
  EXPECT_FALSE(a->note);
  EXPECT_TRUE(a->flag);
  EXPECT_EQ(a->mode, UpdateMode::Ask);
  // All seven elements are given here. The inner record is itself in array form, ["x",80], and
  // mode uses the map form, where the single key is the word, so {"auto":null} reads as "auto"
  // would.
  auto b = json::read_node<Sample>(*json::parse(R"(["v",3,"n",false,[["x",80]],{"auto":null},"c"])"));
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(*b->note, "n");
  EXPECT_FALSE(b->flag);
  EXPECT_EQ(b->inner.at(0).port, 80);
  EXPECT_EQ(b->mode, UpdateMode::Auto);
  EXPECT_EQ(b->conversation, "c");
  // For an optional member null means the same as absent, whereas a plain string such as vault
  // refuses null.
  auto c = json::read_node<Sample>(*json::parse(R"({"vault":"v","size":1,"conversation":"c","note":null})"));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->note);

  // Both values are normalised: the id is accepted in lower case and given back in upper case, and
  // 03:04:05 at +02:00 is formatted as 01:04:05Z.
  auto ids = json::read_node<Ids>(*json::parse(R"({"id":"01arz3ndektsv4rrffq69g5fav","until":"2025-01-02T03:04:05+02:00"})"));
  ASSERT_TRUE(ids) << ids.error().message;
  EXPECT_EQ(ids->id.str(), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ(format_rfc3339(*ids->until), "2025-01-02T01:04:05Z");
  // A ULID has 26 characters; this one has 25. The next has the right length but ends in U, a
  // letter the ULID alphabet leaves out.
  EXPECT_EQ(json::read_node<Ids>(*json::parse(R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FA"})")).error().message, "invalid length");
  EXPECT_EQ(json::read_node<Ids>(*json::parse(R"({"id":"01ARZ3NDEKTSV4RRFFQ69G5FAU"})")).error().message, "invalid character");
}

// Lines and columns count from 1, and a position marks the last byte taken in when the refusal
// arises. In the first case that is the closing quote of the second key, since the key alone is
// enough to refuse.
TEST(JsonRecord, TextModeCarriesPositions) {
  auto dup = json::read_text<One>("{\"vault\":\"a\",\n \"vault\":\"b\"}");
  EXPECT_EQ(dup.error().message, "duplicate field `vault` at line 2 column 8");
  auto missing = json::read_text<One>("{}");
  // Column 2 is the closing brace: a field can be called missing only once the object has ended.
  EXPECT_EQ(missing.error().message, "missing field `vault` at line 1 column 2");
  auto type = json::read_text<One>(R"({"vault":5})");
  EXPECT_EQ(type.error().message, "invalid type: integer `5`, expected a string at line 1 column 10");
  auto top = json::read_text<One>(R"([])");
  // With no element read, the position stays on the opening bracket.
  EXPECT_EQ(top.error().message, "invalid length 0, expected struct VaultArgs with 1 element at line 1 column 1");
  auto extra = json::read_text<One>(R"(["a", "b"])");
  // The text reader stops after the last field and finds a second element starting at column 7,
  // where the node reader above reports a length of 2.
  EXPECT_EQ(extra.error().message, "trailing characters at line 1 column 7");
  auto syntax = json::read_text<One>(R"({"vault":"a"} x)");
  // The record itself is complete by column 13; the x at column 15 still refuses the whole text.
  EXPECT_EQ(syntax.error().message, "trailing characters at line 1 column 15");
}

TEST(JsonRecord, EnumWordsAreExact) {
  for (const char* bad : {"\"Stable\"", "\"STABLE\""}) {
    // read answers with a bool and leaves its message in the reader, so each word gets a fresh
    // one.
    json::Reader r;
    UpdateChannel c;
    EXPECT_FALSE(json::ReadTraits<UpdateChannel>::read(*json::parse(bad), c, r));
    // substr(1, 6) cuts the word out of its JSON quotes: both words have six letters.
    EXPECT_EQ(r.error(), std::string("unknown variant `") + std::string(bad).substr(1, 6) + "`, expected `stable` or `testing`");
  }
  json::Reader r;
  RunStatus s;
  // The word has a single l, so the other common spelling is refused.
  EXPECT_FALSE(json::ReadTraits<RunStatus>::read(*json::parse("\"cancelled\""), s, r));
  EXPECT_EQ(word_of(ChatStepKind::ToolCall), "toolCall");
  EXPECT_EQ(word_of(RunStatus::Canceled), "canceled");
  EXPECT_EQ(from_word<ChatStepKind>("toolcall"), std::nullopt);
}

// Strings written straight to text read as the library writes them, for
// every escape, control characters, non-ASCII, and broken UTF-8 replaced.
TEST(JsonRecord, SalvagingKeepsTheFieldsThatRead) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> lost;                            // no record at all
    std::vector<std::pair<std::string, std::string>> dropped;  // key, why
  };
  // The object around 127 arrays and the 128 arrays alone both reach 128 levels, which is too
  // deep; the first loses only inner, the second the whole record. A refused required field shows
  // up twice: dropped with its own reason, and then as the missing field that loses the record.
  const std::vector<Case> cases = {
      {"whole", R"({"vault":"v","size":2,"conversation":"c","note":"n"})", std::nullopt, {}},
      {"a bad optional field", R"({"vault":"v","size":2,"conversation":"c","note":5,"flag":"yes"})", std::nullopt,
       {{"note", "invalid type: integer `5`, expected a string at line 1 column 49"},
        {"flag", "invalid type: string \"yes\", expected a boolean at line 1 column 62"}}},
      {"a field given twice keeps the first", R"({"vault":"v","size":2,"conversation":"c","size":3})", std::nullopt,
       {{"size", "duplicate field `size`"}}},
      {"too deep", R"({"vault":"v","size":2,"conversation":"c","inner":)" + nested_arrays(127) + "}", std::nullopt,
       {{"inner", "recursion limit exceeded"}}},
      {"a required field refused", R"({"vault":"v","size":-2,"conversation":"c"})", "missing field `size`",
       {{"size", "invalid value: integer `-2`, expected u32 at line 1 column 22"}}},
      {"not a record", R"(["v"])", "invalid length 1, expected struct Sample with 7 elements at line 1 column 4", {}},
      {"too deep at the top", nested_arrays(128), "recursion limit exceeded", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With this option excessive nesting does not fail the parse but is marked in the node, so the
    // reader can drop just the field that holds it.
    auto node = json::parse(c.in, {.mark_too_deep = true});
    ASSERT_TRUE(node) << node.error().text();
    Sample out;
    // A marker to tell whether a lost record was written to: in the case with size -2 the vault
    // reads well and must still not arrive.
    out.vault = "before";
    std::vector<std::pair<std::string, std::string>> dropped;
    auto lost = json::read_record_salvaging(*node, out, c.in, [&](std::string_view key, const std::string& why) {
      dropped.emplace_back(std::string(key), why);
    });
    EXPECT_EQ(lost, c.lost);
    EXPECT_EQ(dropped, c.dropped);
    if (c.lost) {
      EXPECT_EQ(out.vault, "before");  // nothing of a lost record is taken
      continue;
    }
    EXPECT_EQ(out.vault, "v");
    // Also holds for the repeated size, where the later 3 is dropped.
    EXPECT_EQ(out.size, 2u);
    EXPECT_EQ(out.conversation, "c");
    // The refused "yes" leaves the initial true in place, as the too deep list leaves inner empty.
    EXPECT_TRUE(out.flag);
    EXPECT_TRUE(out.inner.empty());
  }
}

// A listing written as text is the bytes the entry values dump to, whatever
// the path holds: quotes, control characters, non-ASCII, broken UTF-8, deep
// folders, the largest numbers, the oldest and an unset time.
TEST(EntryText, AnEntryIsWrittenAsItsValueDumps) {
  using namespace std::chrono;
  const auto at = [](std::int64_t ns) { return Timestamp(nanoseconds(ns)); };
  std::vector<Entry> entries;
  // The broken ones differ in kind: \xe2\x82 is a three-byte sequence cut after two bytes, \x80 a
  // continuation byte with no lead. \xe2\x80\xa8 is valid and encodes U+2028, the line separator.
  const std::vector<std::string> paths = {
      "a.md",
      "say \"hi\"/back\\slash.md",
      std::string("ctl\x01\x1f\x7f\t\n.md"),
      "Ünïcode/中文/📅 plan.md",
      "line\xe2\x80\xa8sep.md",
      "cut \xe2\x82.md",
      "lone \x80 byte.md",
      "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z.md",
      "",
  };
  // The index spreads the edge values over the entries: the largest size at 0, the default time at
  // 1, the largest revision at 2, folders at 0, 3 and 6, and the two kinds of hash in turn.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    Entry e;
    e.path = paths[i];
    e.hash = i % 2 ? empty_content_hash() : HashText();
    e.size = i == 0 ? std::numeric_limits<std::uint64_t>::max() : i * 1000;
    // Adding i makes the nanoseconds differ, so entry 2 ends in 791; a writer that rounds the time
    // would show.
    e.mod_time = i == 1 ? Timestamp{} : at(1'767'000'000'123'456'789LL + static_cast<std::int64_t>(i));
    e.is_dir = i % 3 == 0;
    e.rev = i == 2 ? std::numeric_limits<std::uint64_t>::max() : i;
    entries.push_back(std::move(e));
  }
  std::string text = "[";
  nlohmann::json values = nlohmann::json::array();
  for (const Entry& e : entries) {
    // The text starts as the bracket alone, so a length above 1 means an entry is already there
    // and needs a comma.
    if (text.size() > 1) text.push_back(',');
    append_entry_json(text, e);
    values.push_back(entry_json(e));
  }
  text.push_back(']');
  EXPECT_EQ(text, json::dump_compact(values));
}
