/*
 * Checks the content line reader and writer, TEXT escaping, list splitting and the helpers that
 * look up and edit properties, using short texts built in the tests. Reader cases that should
 * succeed mostly go through parse_one, while error cases call parse_content_lines directly to
 * inspect the error. Writer cases use calendar_to_text, cut up by physical_lines where folding or
 * quoting matters. The round trips rest on one distinction: a parsed property keeps its raw lines
 * and is written back from them, while one made by new_property is laid out afresh. The tests
 * share no mutable state.
 */
#include <gtest/gtest.h>

#include "ical/line.hpp"
#include "ical/text.hpp"

namespace tarnelo::ical {
namespace {

// Returns a copy of the first top-level component and ignores later ones. A failed or empty parse
// gives an empty component, so a caller should check the size of a list before indexing into it.
Component parse_one(std::string_view text) {
  auto parsed = parse_content_lines(text);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : to_string(parsed.error()));
  if (!parsed || parsed->empty()) return {};
  return parsed->front();
}

// Splits written text at CR LF and leaves the line ends out, so each size can be held directly
// against the 75-octet limit. "a\r\nb\r\n" gives "a" and "b".
std::vector<std::string> physical_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "every line ends in CR LF";
    // Without this exit npos + 2 would wrap round to 1 and the scan would start over instead of
    // ending.
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The variants use LF, LF after a byte order mark, CR LF, and CR alone with no end on the last
// line. Component and property names come back in upper case, while the value keeps its case.
TEST(ContentLines, LineEndsByteOrderMarkAndCaseReadAlike) {
  const std::string body = "begin:vcard\nfn:Ann\nEnd:VCard\n";
  for (const std::string& text :
       {body, std::string("\xEF\xBB\xBF") + body, std::string("begin:vcard\r\nfn:Ann\r\nEnd:VCard\r\n"),
        std::string("begin:vcard\rfn:Ann\rEnd:VCard")}) {
    const Component card = parse_one(text);
    EXPECT_EQ(card.name, "VCARD");
    ASSERT_EQ(card.properties.size(), 1u);
    EXPECT_EQ(card.properties[0].name, "FN");
    EXPECT_EQ(card.properties[0].value, "Ann");
  }
}

TEST(ContentLines, UnfoldsAndKeepsRawLines) {
  // Only the first blank of a continuation line is the fold mark. The value is built from "a",
  // "b", "c" and the two spaces left over from the three-space line, which gives "abc" and two
  // spaces.
  const Component c = parse_one("BEGIN:X\nDESCRIPTION:a\n b\n\n\tc\n   \nEND:X\n");
  ASSERT_EQ(c.properties.size(), 1u);
  const Property& p = c.properties[0];
  // The empty line does not break the fold; the blank-only physical line
  // continues it with nothing.
  EXPECT_EQ(p.value, "abc  ");
  ASSERT_TRUE(p.raw_lines);
  // The empty line is not recorded, so the written text below lacks it, but the tab that marked a
  // fold survives.
  EXPECT_EQ(*p.raw_lines, (std::vector<std::string>{"DESCRIPTION:a", " b", "\tc", "   "}));
  EXPECT_EQ(calendar_to_text(c), "BEGIN:X\r\nDESCRIPTION:a\r\n b\r\n\tc\r\n   \r\nEND:X\r\n");
}

TEST(ContentLines, WhiteSpaceOnlyLogicalLineIsIgnored) {
  const Component c = parse_one("BEGIN:X\n\t \nA:1\nEND:X\n");
  ASSERT_EQ(c.properties.size(), 1u);
  EXPECT_EQ(c.properties[0].name, "A");
}

TEST(ContentLines, GroupsParametersAndQuotedValues) {
  const Component c = parse_one(
      "BEGIN:VCARD\n"
      "item1.TEL;type=work:123\n"
      "X;A=\"p:q\",r;A=s:v:w\n"
      "X;B=:v\n"
      "END:VCARD\n");
  ASSERT_EQ(c.properties.size(), 3u);
  const Property& tel = c.properties[0];
  // The group keeps the case it was written in, unlike the property name and the parameter name.
  EXPECT_EQ(tel.group, "item1");
  EXPECT_EQ(tel.name, "TEL");
  EXPECT_EQ(tel.params, (std::vector<Param>{{"TYPE", {"work"}}}));
  EXPECT_EQ(tel.value, "123");
  const Property& x = c.properties[1];
  // The ':' and ',' inside or after quotes differ in meaning: the quoted colon belongs to the
  // value, and the comma after the closing quote starts a second value. A repeated parameter name
  // stays a separate entry and is not merged. The first unquoted colon ends the parameters, so the
  // later one is part of the property value.
  EXPECT_EQ(x.params, (std::vector<Param>{{"A", {"p:q", "r"}}, {"A", {"s"}}}));
  EXPECT_EQ(x.value, "v:w");
  // "B=" yields one empty value, not an empty list of values.
  EXPECT_EQ(c.properties[2].params, (std::vector<Param>{{"B", {""}}}));
  EXPECT_EQ(c.properties[2].value, "v");
}

TEST(ContentLines, NestedComponentsKeepTheirOrder) {
  const Component cal = parse_one(
      "BEGIN:VCALENDAR\nVERSION:2.0\nBEGIN:VEVENT\nUID:1\nBEGIN:VALARM\nACTION:AUDIO\n"
      "END:VALARM\nEND:VEVENT\nBEGIN:VTODO\nUID:1\nEND:VTODO\nEND:VCALENDAR\n");
  // Both children carry UID:1; the reader does not merge or reject components for sharing a UID.
  ASSERT_EQ(cal.components.size(), 2u);
  EXPECT_EQ(cal.components[0].name, "VEVENT");
  EXPECT_EQ(cal.components[1].name, "VTODO");
  ASSERT_EQ(cal.components[0].components.size(), 1u);
  EXPECT_EQ(cal.components[0].components[0].name, "VALARM");
}

TEST(ContentLines, ReaderErrors) {
  // Longer than the excerpt allows: 7 + 50 + 2 = 59 characters, of which the message shows the
  // first 40, that is "X-LONG;" and 33 times 'p'.
  const std::string long_line = "X-LONG;" + std::string(50, 'p') + ":v";
  struct Case {
    std::string text;
    std::string message;
  };
  // The messages are compared in full, so a change of wording in the reader has to be made here
  // too. Text after a closing quote, as in A="q"z:v, is reported as a missing colon, and a BEGIN
  // followed only by a blank counts as having no name.
  const std::vector<Case> cases = {
      {"BEGIN:A\nX;P=\"unclosed:v\nEND:A\n", "unclosed quote in X;P=\"unclosed:v"},
      {"BEGIN:A\nX;A:v\nEND:A\n", "parameter without '=' in X;A:v"},
      {"BEGIN:A\nmy_prop:v\nEND:A\n", "bad property name my_prop"},
      {"BEGIN:A\n:v\nEND:A\n", "empty name in :v"},
      {"BEGIN:A\nNOCOLON\nEND:A\n", "no ':' in line NOCOLON"},
      {"BEGIN:A\nX;A=\"q\"z:v\nEND:A\n", "no ':' in line X;A=\"q\"z:v"},
      {"BEGIN:A\n" + long_line + "\nEND:A\n", "parameter without '=' in " + long_line.substr(0, 40)},
      {"BEGIN: \nEND:A\n", "BEGIN without a name"},
      {"END:VEVENT\n", "END:VEVENT without BEGIN"},
      {"BEGIN:VEVENT\nBEGIN:VALARM\nEND:VEVENT\n", "END:VEVENT closes BEGIN:VALARM"},
      {"BEGIN:VCALENDAR\nBEGIN:VEVENT\n", "BEGIN:VEVENT is never closed"},
      {"\n  \n\r\n", "no component"},
      {"VERSION:2.0\nBEGIN:A\nEND:A\n", "property VERSION outside a component"},
      // A malformed line anywhere is reported before a misplaced one.
      {"VERSION:2.0\nBEGIN:A\nNOCOLON\nEND:A\n", "no ':' in line NOCOLON"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_content_lines(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), IcalError::syntax(c.message)) << c.text;
  }
  EXPECT_EQ(to_string(parse_content_lines("NOCOLON").error()), "syntax: no ':' in line NOCOLON");
}

TEST(ContentLines, ExcerptCountsCharactersNotBytes) {
  std::string line;
  for (int i = 0; i < 45; ++i) line += "\xC3\xA9";  // é
  // The 45 characters take 90 octets. The limit of 40 characters keeps 80 octets, where a limit
  // counted in octets would keep only 20 characters.
  EXPECT_EQ(line_excerpt(line).size(), 80u);
  const auto parsed = parse_content_lines("BEGIN:A\n" + line + "\nEND:A\n");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, "no ':' in line " + line.substr(0, 80));
}

TEST(ContentLines, HostileNestingIsRefusedNotRecursed) {
  std::string text;
  // None of these is closed, yet the expected error is about depth and not about a missing END, so
  // the limit has to act while the lines are being read.
  for (int i = 0; i < 5000; ++i) text += "BEGIN:A\n";
  const auto parsed = parse_content_lines(text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, "BEGIN:A nested too deeply");

  std::string ok;
  // Exactly kMaxComponentDepth levels must still be accepted; the limit is inclusive.
  for (std::size_t i = 0; i < kMaxComponentDepth; ++i) ok += "BEGIN:A\n";
  for (std::size_t i = 0; i < kMaxComponentDepth; ++i) ok += "END:A\n";
  EXPECT_TRUE(parse_content_lines(ok).has_value());
}

TEST(ContentLines, UntouchedLinesComeBackByteForByte) {
  // Has mixed-case names, a quoted parameter, a fold marked by a tab and one followed by an extra
  // space. Rebuilding the lines from the parsed values would lose these details.
  const std::string original =
      "BEGIN:VCALENDAR\r\n"
      "Version:2.0\r\n"
      "BEGIN:VEVENT\r\n"
      "uid:abc\r\n"
      "attendee;CN=\"Bell, Ann\";x-odd=a b:mailto:ann@example.org\r\n"
      "DESCRIPTION:folded a\r\n"
      "\t little\r\n"
      "  oddly\r\n"
      "SUMMARY:old\r\n"
      "END:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  Component cal = parse_one(original);
  EXPECT_EQ(calendar_to_text(cal), original);

  // A property changed by code is written anew; the others keep their lines.
  set_property(cal.components[0], new_property("SUMMARY", escape_text("new, better")));
  const std::string edited = calendar_to_text(cal);
  // The expected text is a copy of the original with the 11 characters of "SUMMARY:old" swapped
  // out, so any other changed octet fails the comparison.
  EXPECT_EQ(edited, std::string(original).replace(original.find("SUMMARY:old"), 11,
                                                   "SUMMARY:new\\, better"));
}

TEST(ContentLines, FoldsAt75OctetsWithoutSplittingCharacters) {
  Component c{"X", {new_property("DESCRIPTION", std::string(88, 'a'))}, {}};
  // "DESCRIPTION:" is 12 octets: the logical line is 100 octets.
  auto lines = physical_lines(calendar_to_text(c));
  // The four lines are BEGIN, two for the property, and END. The first property line holds the
  // 12-octet name part and 63 letters; the other 25 letters follow the fold's space.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].size(), 75u);
  EXPECT_EQ(lines[2], " " + std::string(25, 'a'));

  // A three-octet character that would cross octet 75 moves whole.
  std::string value = std::string(62, 'b') + "\xE2\x82\xAC" + std::string(10, 'c');
  c.properties = {new_property("DESCRIPTION", value)};
  lines = physical_lines(calendar_to_text(c));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].size(), 74u);
  EXPECT_EQ(lines[2].substr(0, 4), " \xE2\x82\xAC");
  EXPECT_EQ(parse_one(calendar_to_text(c)).properties[0].value, value);

  // Long continuation: every physical line at most 75 octets.
  c.properties = {new_property("DESCRIPTION", std::string(1000, 'z'))};
  // The space that starts a continuation counts towards the limit, leaving 74 octets there for the
  // value.
  for (const auto& line : physical_lines(calendar_to_text(c))) EXPECT_LE(line.size(), 75u);
  EXPECT_EQ(parse_one(calendar_to_text(c)).properties[0].value, std::string(1000, 'z'));
}

TEST(ContentLines, ParameterQuoting) {
  // with_param returns the changed property, so the inner call adds its parameter first. Names are
  // written in upper case, the comma forces quotes, and a plain space does not.
  Property p = with_param(with_param(new_property("x-a", "v"), "cn", "Bell, Ann"), "n", "a b");
  p = with_param(std::move(p), "z", "");
  Component c{"X", {p}, {}};
  EXPECT_EQ(physical_lines(calendar_to_text(c))[1], "X-A;CN=\"Bell, Ann\";N=a b;Z=:v");
  // A parameter with no values at all is written like one with a single empty value, so the two
  // cannot be told apart after reading.
  p.params.push_back(Param{"L", {}});
  c.properties = {p};
  EXPECT_EQ(physical_lines(calendar_to_text(c))[1], "X-A;CN=\"Bell, Ann\";N=a b;Z=;L=:v");
}

TEST(ContentLines, ValuesBuiltByCodeCannotBreakOutOfTheirLine) {
  // A line break in a value or a parameter must not start a property of its
  // own when the text is read again.
  Component c{"VEVENT",
              {new_property("RRULE", "FREQ=DAILY\r\nATTENDEE:mailto:evil@example.org"),
               with_param(new_property("ATTENDEE", "mailto:a@example.org"), "CN",
                          "Ann\"\r\nX-EVIL:1;^")},
              {}};
  // Two properties must come back, as many as were built; a surviving line break would show up as
  // an additional one.
  const Component back = parse_one(calendar_to_text(c));
  ASSERT_EQ(back.properties.size(), 2u);
  EXPECT_EQ(back.properties[0].name, "RRULE");
  // In a property value the line break is removed, not turned into an escape, because new_property
  // takes its value as already encoded.
  EXPECT_EQ(back.properties[0].value, "FREQ=DAILYATTENDEE:mailto:evil@example.org");
  EXPECT_EQ(back.properties[1].name, "ATTENDEE");
  // RFC 6868 form, quoted because of the ':' and ';'.
  EXPECT_EQ(back.properties[1].params, (std::vector<Param>{{"CN", {"Ann^'^nX-EVIL:1;^^"}}}));
  EXPECT_EQ(back.properties[1].value, "mailto:a@example.org");
}

TEST(TextValues, EscapeAndUnescape) {
  // CR is dropped while LF becomes a backslash and n, and the colon needs no escape. Text
  // containing CR therefore does not survive a round trip, and the samples below contain none.
  EXPECT_EQ(escape_text("a\\b;c,d\ne\rf:g"), "a\\\\b\\;c\\,d\\nef:g");
  for (const std::string text : {"", "plain", "a;b,c\\d\ne:", "\\\\;;,,\n\n", "über, ça"}) {
    EXPECT_EQ(unescape_text(escape_text(text)), text);
  }
  // Both \N and \n give a line break, an unknown escape such as \x loses its backslash, and a lone
  // backslash at the end is kept.
  EXPECT_EQ(unescape_text("a\\Nb\\nc\\x\\,\\"), "a\nb\ncx,\\");
  EXPECT_EQ(unescape_text("\\\\"), "\\");
}

TEST(TextValues, SplitList) {
  using V = std::vector<std::string>;
  // Empty input gives one empty item, not an empty list, and each trailing separator adds another
  // empty item.
  EXPECT_EQ(split_text_list("", ','), V{""});
  EXPECT_EQ(split_text_list("a,b,", ','), (V{"a", "b", ""}));
  // An escaped separator does not split, and the item keeps its backslash, so unescaping has to
  // happen after splitting, item by item.
  EXPECT_EQ(split_text_list("x\\,y,z", ','), (V{"x\\,y", "z"}));
  EXPECT_EQ(split_text_list("Bell;Ann;;;", ';'), (V{"Bell", "Ann", "", "", ""}));
  // The two backslashes form one escaped backslash, so the semicolon after them is a real
  // separator. Looking only at the character just before it would get this wrong.
  EXPECT_EQ(split_text_list("a\\\\;b", ';'), (V{"a\\\\", "b"}));
  EXPECT_EQ(split_text_list("end\\", ','), V{"end\\"});
}

TEST(TreeEdits, SetPropertyReplacesInPlaceAndDropsLaterOnes) {
  Component c{"VEVENT",
              {new_property("UID", "1"), new_property("SUMMARY", "a"), new_property("X", "1"),
               new_property("LOCATION", "l"), new_property("SUMMARY", "b"), new_property("X", "2")},
              {}};
  set_property(c, new_property("summary", "new"));
  // The new value takes the first SUMMARY's place at index 1 and the second SUMMARY goes, which
  // moves the last X from index 5 to 4.
  ASSERT_EQ(c.properties.size(), 5u);
  EXPECT_EQ(c.properties[1].name, "SUMMARY");
  EXPECT_EQ(c.properties[1].value, "new");
  EXPECT_EQ(c.properties[4].value, "2");
  // With no DTSTAMP to replace, the property is appended, bringing the count to six.
  set_property(c, new_property("DTSTAMP", "s"));
  EXPECT_EQ(c.properties.back().name, "DTSTAMP");

  remove_properties(c, "x");
  // Both X entries go, whatever the case of the name given, leaving UID, SUMMARY, LOCATION and
  // DTSTAMP.
  EXPECT_EQ(c.properties.size(), 4u);
  EXPECT_EQ(find_property(c.properties, "x"), nullptr);
  EXPECT_EQ(find_property(c.properties, "location")->value, "l");
  EXPECT_EQ(property_text(c.properties, "summary"), "new");
  EXPECT_EQ(property_text(c.properties, "nothing"), std::nullopt);
}

TEST(TreeEdits, UidsDiffer) {
  const Component a{"VEVENT", {new_property("UID", "a\\,b")}, {}};
  const Component same{"VEVENT", {new_property("uid", "a,b")}, {}};
  const Component other{"VEVENT", {new_property("UID", "a,b ")}, {}};
  const Component none{"VEVENT", {}, {}};
  // UIDs are compared after unescaping, so a\,b and a,b are equal. A trailing space makes a
  // difference, a missing UID counts as one, and a single component that does not match is enough
  // for true.
  EXPECT_FALSE(uids_differ({a, same}, "a,b"));
  EXPECT_TRUE(uids_differ({a, other}, "a,b"));
  EXPECT_TRUE(uids_differ({a, none}, "a,b"));
  EXPECT_EQ(to_string(missing_uid_error()), "invalid: missing UID");
}

TEST(TextHelpers, TrimLowerAndControls) {
  // Trimming covers Unicode spaces such as U+00A0 and U+3000 at the ends and leaves the inner
  // space alone. An octet that is not valid UTF-8 is kept as it is.
  EXPECT_EQ(trim("\xC2\xA0\t x y \xE3\x80\x80\n"), "x y");
  EXPECT_EQ(trim("\xFF "), "\xFF");
  // Lower-casing cannot go character by character: İ becomes two code points and grows from two
  // octets to three, and Σ becomes ς at the end of a word but σ elsewhere.
  EXPECT_EQ(to_lower_unicode("ÄRGER İ ΟΔΟΣ ΣΑ"), "ärger i\xCC\x87 οδος σα");
  EXPECT_TRUE(has_control_character("a\x7f"));
  // U+0085 is a control character that takes two octets in UTF-8, so the check has to look at
  // characters; other non-ASCII letters must pass.
  EXPECT_TRUE(has_control_character("a\xC2\x85"));
  EXPECT_FALSE(has_control_character("ok üñ"));
}

}  // namespace
}  // namespace tarnelo::ical
