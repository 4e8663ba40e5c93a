#include "app/capture/link.hpp"

#include "base/percent.hpp"
#include "base/unicode.hpp"
#include "base/ascii.hpp"

#include <boost/url/parse.hpp>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <vector>

namespace tarnelo::app::capture {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// The serializer's percent-encode sets.
bool c0_control(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool fragment_set(unsigned char c) { return c0_control(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool special_query_set(unsigned char c) {
  return c0_control(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}
bool path_set(unsigned char c) {
  return c0_control(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
         c == '}';
}
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

std::optional<std::uint32_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// --- IPv4 ---

// A part of an IPv4 address in decimal, octal ("0…") or hex ("0x…"); values
// past 2^32 are kept as 2^32 + 1 (all that matters is that they are too big).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int d = -1;
    if (radix == 16 && ascii_hex(c)) d = hex_value(c);
    else if (radix == 10 && ascii_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    if (d < 0) return std::nullopt;
    value = value * radix + d;
    if (value > (std::uint64_t{1} << 32)) value = (std::uint64_t{1} << 32) + 1;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> ipv4_host(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// --- IPv6 ---

std::optional<std::array<std::uint16_t, 8>> ipv6_address(std::string_view s) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && ascii_hex(static_cast<char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> part;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (at(p) == -1 || !ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && ascii_digit(static_cast<char>(at(p)))) {
          const unsigned digit = at(p) - '0';
          if (!part) part = digit;
          else if (*part == 0) return std::nullopt;
          else part = *part * 10 + digit;
          if (*part > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string ipv6_text(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  bool skipping = false;
  for (int i = 0; i < 8; ++i) {
    if (skipping && a[i] == 0) continue;
    skipping = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      skipping = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", a[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// --- hosts ---

bool forbidden_domain_byte(unsigned char c) {
  return c <= 0x20 || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '^' || c == '|' || c == '%' || c == 0x7F;
}

// ß, ς, ZWNJ and ZWJ: where UTS 46's two processing modes differ.
bool has_deviation_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = base::utf8_next(text, pos);
    if (cp == 0xDF || cp == 0x3C2 || cp == 0x200C || cp == 0x200D) return true;
  }
  return false;
}

std::optional<std::string> label_to_ascii(const std::string& label) {
  bool ascii = true;
  for (unsigned char c : label) ascii = ascii && c < 0x80;
  const std::string lower = base::ascii_lower(label);
  if (ascii && lower.rfind("xn--", 0) != 0) return lower;
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(label.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  // libidn2 adds IDNA2008's refusal of symbols (U+20AC, emoji) that UTS 46
  // itself allows. Its transitional mode leaves them in, and differs from
  // the non-transitional one only on the four deviation characters, so for
  // a label without those it gives the UTS 46 answer.
  if (rc == IDN2_DISALLOWED && !has_deviation_character(label))
    rc = idn2_to_ascii_8z(label.c_str(), &out, IDN2_TRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  std::string result(out);
  idn2_free(out);
  return base::ascii_lower(result);
}

// Label by label, split at the full stops UTS 46 maps to '.'.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  std::string out;
  std::string label;
  auto flush = [&]() -> bool {
    auto ascii = label.empty() ? std::optional<std::string>("") : label_to_ascii(label);
    if (!ascii) return false;
    out += *ascii;
    label.clear();
    return true;
  };
  for (std::size_t pos = 0; pos < domain.size();) {
    const std::size_t start = pos;
    const char32_t cp = base::utf8_next(domain, pos);
    if (cp == '.' || cp == 0x3002 || cp == 0xFF0E || cp == 0xFF61) {
      if (!flush()) return std::nullopt;
      out += '.';
    } else {
      label.append(domain, start, pos - start);
    }
  }
  if (!flush()) return std::nullopt;
  return out;
}

std::optional<std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = ipv6_address(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return ipv6_text(*address);
  }
  const std::string domain = base::utf8_lossy(base::percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (unsigned char c : *ascii)
    if (forbidden_domain_byte(c)) return std::nullopt;
  if (ends_in_number(*ascii)) return ipv4_host(*ascii);
  return ascii;
}

// --- paths ---

bool is_single_dot(std::string_view s) { return s == "." || base::ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  const std::string l = base::ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::string special_path(std::string_view input) {
  std::vector<std::string> segments;
  if (!input.empty()) input.remove_prefix(1);  // the leading slash
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = input.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view segment = input.substr(start, last ? std::string_view::npos : slash - start);
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(base::percent_encode_if(segment, &path_set));
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

std::optional<Link> read_special(std::string scheme, std::string_view rest) {
  Link link;
  link.scheme = std::move(scheme);
  // Query and fragment first: a backslash there is a character, not a slash.
  std::string_view before = rest;
  const std::size_t mark = rest.find_first_of("?#");
  if (mark != std::string_view::npos) {
    before = rest.substr(0, mark);
    std::string_view tail = rest.substr(mark);
    if (tail.front() == '?') {
      const std::size_t hash = tail.find('#');
      link.query = base::percent_encode_if(tail.substr(1, hash == std::string_view::npos ? hash : hash - 1),
                                                &special_query_set);
      tail = hash == std::string_view::npos ? std::string_view() : tail.substr(hash);
    }
    if (!tail.empty()) link.fragment = base::percent_encode_if(tail.substr(1), &fragment_set);
  }
  std::string head(before);
  for (char& c : head)
    if (c == '\\') c = '/';
  std::string_view view(head);
  while (!view.empty() && view.front() == '/') view.remove_prefix(1);
  const std::size_t end = view.find('/');
  std::string_view authority = view.substr(0, end);
  const std::string_view path = end == std::string_view::npos ? std::string_view() : view.substr(end);

  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    link.username = base::percent_encode_if(userinfo.substr(0, colon), &userinfo_set);
    if (colon != std::string_view::npos)
      link.password = base::percent_encode_if(userinfo.substr(colon + 1), &userinfo_set);
    authority.remove_prefix(at + 1);
  }
  // The port starts at the first ':' outside brackets.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    else if (authority[i] == ']') in_brackets = false;
    else if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, colon);
  if (host_text.empty()) return std::nullopt;
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  link.host = std::move(*host);
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    std::uint64_t value = 0;
    for (char c : port) {
      if (!ascii_digit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
      if (value > 65535) return std::nullopt;
    }
    if (!port.empty() && default_port(link.scheme) != value) link.port = static_cast<std::uint32_t>(value);
  }
  link.path = special_path(path);

  link.href = link.scheme + "://";
  if (!link.username.empty() || !link.password.empty()) {
    link.href += link.username;
    if (!link.password.empty()) link.href += ":" + link.password;
    link.href += "@";
  }
  link.href += link.host;
  if (link.port) link.href += ":" + std::to_string(*link.port);
  link.href += link.path;
  if (link.query) link.href += "?" + *link.query;
  if (link.fragment) link.href += "#" + *link.fragment;
  return link;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) { return default_port(scheme).has_value(); }

std::optional<Link> read_link(std::string_view text) {
  // Trim C0 controls and spaces, then drop every tab and line break.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  if (input.empty() || !ascii_alpha(input.front())) return std::nullopt;
  std::size_t i = 1;
  while (i < input.size() && (ascii_alpha(input[i]) || ascii_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                              input[i] == '.'))
    ++i;
  if (i >= input.size() || input[i] != ':') return std::nullopt;
  std::string scheme = base::ascii_lower(std::string_view(input).substr(0, i));
  if (is_special_scheme(scheme)) return read_special(std::move(scheme), std::string_view(input).substr(i + 1));

  const std::string lowered_input = scheme + input.substr(i);
  auto parsed = boost::urls::parse_uri(lowered_input);
  if (!parsed) return std::nullopt;
  Link link;
  link.scheme = std::move(scheme);
  link.username = std::string(parsed->encoded_user());
  link.password = std::string(parsed->encoded_password());
  link.host = std::string(parsed->encoded_host());
  if (parsed->has_port() && !parsed->port().empty()) link.port = parsed->port_number();
  link.path = std::string(parsed->encoded_path());
  if (parsed->has_query()) link.query = std::string(parsed->encoded_query());
  if (parsed->has_fragment()) link.fragment = std::string(parsed->encoded_fragment());
  link.href = lowered_input;
  return link;
}

}  // namespace tarnelo::app::capture
