// Hand-written CSS selector parser and matcher: gumbo has no selector engine, and the engine
// of the other candidate library crashed on malformed selectors when measured.
//
// Matching runs right to left with the usual pruning (a compound that no ancestor can satisfy
// ends the search at once), so the cost stays linear in the depth of the tree per compound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/html/tree.h"

namespace tav::html {

namespace detail {

// One bracketed attribute condition. kExists checks only presence; for the other operators `value`
// holds the text as written, unescaped but not case-folded.
struct AttrTest {
  enum class Op { kExists, kEquals, kIncludes, kDash, kPrefix, kSuffix, kContains };
  std::string name;  // lower case
  Op op = Op::kExists;
  std::string value;
  // Set by a trailing i or s flag; kDefault leaves the choice to MatchAttr's list of HTML
  // attributes.
  enum class Case { kDefault, kInsensitive, kSensitive } case_flag = Case::kDefault;
};

// Every part must hold on the same element. Each id is compared with the one id attribute, so
// "#a#b" can match only when both ids are equal.
struct Compound {
  std::string tag;  // lower case; empty matches any element
  std::vector<std::string> ids;
  std::vector<std::string> classes;
  std::vector<AttrTest> attrs;
};

// Only descendant (whitespace) and child (">") exist; the parser refuses "+" and "~".
enum class Combinator { kDescendant, kChild };

// The parser keeps at least one compound and exactly one combinator fewer than compounds;
// MatchFrom indexes combinators[i - 1] on that basis.
struct Complex {
  std::vector<Compound> compounds;      // left to right
  std::vector<Combinator> combinators;  // combinators[i] joins compounds[i] and compounds[i + 1]
};

// Matches an element when any item matches; `text` keeps the source so Selector::Text can return
// it.
struct SelectorList {
  std::string text;
  std::vector<Complex> items;
};

namespace {

// MatchFrom recurses once per compound, so this also caps the recursion depth.
constexpr std::size_t kMaxCompounds = 256;

// ---- parsing ----

class Parser {
 public:
  // Keeps only a view, so the text must outlive the parser; ParseList copies it into the result.
  explicit Parser(std::string_view s) : s_(s) {}

  // Items are comma separated with optional space around commas. Empty input and a trailing comma
  // both fail in ParseCompound with "selector expected at the end".
  Result<SelectorList> ParseList() {
    SelectorList list;
    list.text = std::string(s_);
    SkipSpace();
    for (;;) {
      Complex c;
      if (Error e = ParseComplex(c)) return e;
      list.items.push_back(std::move(c));
      SkipSpace();
      if (AtEnd()) break;
      if (Peek() != ',') return Fail("unexpected %q", std::string(1, Peek()));
      ++pos_;
      SkipSpace();
    }
    return list;
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
  // Reports whether anything was skipped: ParseComplex needs that to tell "a b" (descendant) from
  // "a(" (an error).
  bool SkipSpace() {
    const std::size_t start = pos_;
    while (!AtEnd() && IsSpace(Peek())) ++pos_;
    return pos_ > start;
  }

  template <class... A>
  Error Fail(std::string_view format, const A&... args) const {
    // Every message names the whole selector, so the failing input is visible in logs.
    return Errorf("invalid selector %q: %s", s_, Sprintf(format, args...));
  }

  static bool IsNameStart(char c) {
    // Bytes of 0x80 and above count, so every byte of a multi-byte UTF-8 character is a name
    // character.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
  }
  static bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-'; }
  static bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  // A backslash before a line break does not start an escape; a backslash at the very end does,
  // and ConsumeEscape turns it into U+FFFD.
  bool ValidEscapeAt(std::size_t at) const {
    return at < s_.size() && s_[at] == '\\' &&
           !(at + 1 < s_.size() && (s_[at + 1] == '\n' || s_[at + 1] == '\r' || s_[at + 1] == '\f'));
  }

  // True when an identifier starts at the current position.
  bool IdentStarts() const {
    // Example: "--x" and "-a" start identifiers, "-5" and "5" do not, so ".5" is rejected as a
    // class name.
    std::size_t p = pos_;
    if (p < s_.size() && s_[p] == '-') {
      ++p;
      if (p < s_.size() && (s_[p] == '-' || IsNameStart(s_[p]))) return true;
      return ValidEscapeAt(p);
    }
    if (p < s_.size() && IsNameStart(s_[p])) return true;
    return ValidEscapeAt(p);
  }

  static void AppendUtf8(std::uint32_t cp, std::string& out) {
    // NUL, UTF-16 surrogates and values past the Unicode range all become U+FFFD.
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Consumes an escape (the backslash is at the current position).
  void ConsumeEscape(std::string& out) {
    ++pos_;  // backslash
    if (AtEnd()) {
      AppendUtf8(0xFFFD, out);
      return;
    }
    // Reads up to six hex digits and swallows one following whitespace, CRLF counting as one.
    // Example: ".\31 23" reads 0x31 and the space, giving '1', and the identifier goes on with
    // "23", so the class is "123".
    if (IsHex(Peek())) {
      std::uint32_t cp = 0;
      for (int i = 0; i < 6 && !AtEnd() && IsHex(Peek()); ++i) {
        const char c = Peek();
        // OR-ing 0x20 lower-cases an ASCII letter, so 'A' and 'a' both give 10.
        cp = cp * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        ++pos_;
      }
      if (!AtEnd() && IsSpace(Peek())) {
        if (Peek() == '\r' && Peek(1) == '\n') ++pos_;
        ++pos_;
      }
      AppendUtf8(cp, out);
      return;
    }
    out += Peek();  // any other character stands for itself (UTF-8 continuation bytes follow as name chars)
    ++pos_;
  }

  // Appends to `out` without clearing it; reading stops at the first byte that is neither a name
  // character nor the start of a valid escape.
  Error ParseIdent(std::string& out, std::string_view what) {
    if (!IdentStarts()) {
      if (AtEnd()) return Fail("%s expected at the end", what);
      return Fail("%s expected at %q", what, std::string(s_.substr(pos_, 8)));
    }
    while (!AtEnd()) {
      const char c = Peek();
      if (IsNameChar(c)) {
        out += c;
        ++pos_;
      } else if (ValidEscapeAt(pos_)) {
        ConsumeEscape(out);
      } else {
        break;
      }
    }
    return {};
  }

  // The quote is at the current position and ends the string only when it is the same kind. A
  // backslash before a line break joins lines and adds nothing; a bare line break or the end of
  // input is an error.
  Error ParseString(std::string& out) {
    const char quote = Peek();
    ++pos_;
    while (!AtEnd()) {
      const char c = Peek();
      if (c == quote) {
        ++pos_;
        return {};
      }
      if (c == '\n' || c == '\r' || c == '\f') return Fail("line break inside a string");
      if (c == '\\') {
        if (Peek(1) == '\n' || Peek(1) == '\f') {
          pos_ += 2;
        } else if (Peek(1) == '\r') {
          pos_ += Peek(2) == '\n' ? 3 : 2;
        } else {
          ConsumeEscape(out);
        }
        continue;
      }
      out += c;
      ++pos_;
    }
    return Fail("unterminated string");
  }

  // Accepts "[name]" or "[name op value flag]" with optional spaces; the name is lower-cased, the
  // value kept as written.
  Error ParseAttr(Compound& c) {
    ++pos_;  // [
    SkipSpace();
    AttrTest t;
    if (Error e = ParseIdent(t.name, "attribute name")) return e;
    t.name = ToLowerAscii(t.name);
    SkipSpace();
    if (AtEnd()) return Fail("unterminated attribute selector");
    if (Peek() == ']') {
      ++pos_;
      c.attrs.push_back(std::move(t));
      return {};
    }
    switch (Peek()) {
      case '=':
        t.op = AttrTest::Op::kEquals;
        break;
      case '~':
        t.op = AttrTest::Op::kIncludes;
        break;
      case '|':
        t.op = AttrTest::Op::kDash;
        break;
      case '^':
        t.op = AttrTest::Op::kPrefix;
        break;
      case '$':
        t.op = AttrTest::Op::kSuffix;
        break;
      case '*':
        t.op = AttrTest::Op::kContains;
        break;
      default:
        return Fail("unexpected %q in attribute selector", std::string(1, Peek()));
    }
    // Only '=' stands alone; every other operator needs a following '=', so "[a|=en]" is accepted
    // and "[a|en]" refused.
    if (t.op == AttrTest::Op::kEquals) {
      ++pos_;
    } else {
      if (Peek(1) != '=') return Fail("unexpected %q in attribute selector", std::string(1, Peek()));
      pos_ += 2;
    }
    SkipSpace();
    // Unquoted values must be identifiers, so "[a=1]" fails while "[a='1']" parses.
    if (Peek() == '"' || Peek() == '\'') {
      if (Error e = ParseString(t.value)) return e;
    } else if (Error e = ParseIdent(t.value, "attribute value")) {
      return e;
    }
    SkipSpace();
    // The flag is seen only after a quoted value or a space; "[a=b i]" sets it, while "[a=bi]"
    // reads "bi" as the value.
    if (Peek() == 'i' || Peek() == 'I' || Peek() == 's' || Peek() == 'S') {
      t.case_flag = (Peek() | 0x20) == 'i' ? AttrTest::Case::kInsensitive : AttrTest::Case::kSensitive;
      ++pos_;
      SkipSpace();
    }
    if (Peek() != ']' || AtEnd()) return Fail("unterminated attribute selector");
    ++pos_;
    c.attrs.push_back(std::move(t));
    return {};
  }

  // An optional type or '*', then any run of #id, .class and [attr]; at least one part must be
  // present. '*' leaves the tag empty, the same as no type.
  Error ParseCompound(Compound& c) {
    bool any = false;
    if (Peek() == '*' && !AtEnd()) {
      ++pos_;
      any = true;
    } else if (IdentStarts()) {
      if (Error e = ParseIdent(c.tag, "type")) return e;
      c.tag = ToLowerAscii(c.tag);
      any = true;
    }
    // Example: "svg|rect" stops here after reading "svg".
    if (Peek() == '|' && !AtEnd()) return Fail("namespaces are not supported");
    for (;;) {
      if (AtEnd()) break;
      const char ch = Peek();
      if (ch == '#') {
        ++pos_;
        std::string id;
        if (Error e = ParseIdent(id, "id")) return e;
        c.ids.push_back(std::move(id));
      } else if (ch == '.') {
        ++pos_;
        std::string cls;
        if (Error e = ParseIdent(cls, "class name")) return e;
        c.classes.push_back(std::move(cls));
      } else if (ch == '[') {
        if (Error e = ParseAttr(c)) return e;
      } else if (ch == ':') {
        return Fail("pseudo-classes are not supported");
      } else {
        break;
      }
      any = true;
    }
    if (!any) {
      if (AtEnd()) return Fail("selector expected at the end");
      return Fail("unexpected %q", std::string(1, Peek()));
    }
    return {};
  }

  // Whitespace alone means descendant, '>' with optional space around it means child. Returns at
  // the end or at a comma without consuming it, leaving the comma for ParseList.
  Error ParseComplex(Complex& c) {
    Compound first;
    if (Error e = ParseCompound(first)) return e;
    c.compounds.push_back(std::move(first));
    for (;;) {
      const bool space = SkipSpace();
      Combinator comb = Combinator::kDescendant;
      if (AtEnd() || Peek() == ',') return {};
      if (Peek() == '>') {
        comb = Combinator::kChild;
        ++pos_;
        SkipSpace();
      } else if (Peek() == '+' || Peek() == '~') {
        return Fail("combinator %q is not supported", std::string(1, Peek()));
      } else if (!space) {
        // Two compounds written together without space, such as "a(", leave an unexpected
        // character here.
        return Fail("unexpected %q", std::string(1, Peek()));
      }
      // Checked before each further compound, so a complex never holds more than kMaxCompounds.
      if (c.compounds.size() >= kMaxCompounds) return Fail("more than %d compound selectors", kMaxCompounds);
      Compound next;
      if (Error e = ParseCompound(next)) return e;
      c.combinators.push_back(comb);
      c.compounds.push_back(std::move(next));
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// ---- matching ----

// Attributes whose values HTML matches case-insensitively in selectors.
bool CaseInsensitiveHtmlAttr(std::string_view name) {
  // Scanned linearly; callers pass the already lower-cased attribute name, so the comparison is
  // exact.
  static constexpr std::string_view kNames[] = {
      "accept",     "accept-charset", "align",     "alink",    "axis",     "bgcolor", "charset",
      "checked",    "clear",          "codetype",  "color",    "compact",  "declare", "defer",
      "dir",        "direction",      "disabled",  "enctype",  "face",     "frame",   "hreflang",
      "http-equiv", "lang",           "language",  "link",     "media",    "method",  "multiple",
      "nohref",     "noresize",       "noshade",   "nowrap",   "readonly", "rel",     "rev",
      "rules",      "scope",          "scrolling", "selected", "shape",    "target",  "text",
      "type",       "valign",         "valuetype", "vlink"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool StrEq(std::string_view a, std::string_view b, bool ci) { return ci ? EqualsIgnoreCase(a, b) : a == b; }

// An explicit i or s flag wins; otherwise values compare without case only on HTML-namespace
// elements for listed names.
bool MatchAttr(const AttrTest& t, const NodeData& e) {
  const Attribute* a = FindAttr(e, t.name);
  if (a == nullptr) return false;
  if (t.op == AttrTest::Op::kExists) return true;
  bool ci = false;
  switch (t.case_flag) {
    case AttrTest::Case::kInsensitive:
      ci = true;
      break;
    case AttrTest::Case::kSensitive:
      break;
    case AttrTest::Case::kDefault:
      ci = e.ns == Namespace::kHtml && CaseInsensitiveHtmlAttr(t.name);
      break;
  }
  const std::string_view v = a->value;
  const std::string_view want = t.value;
  switch (t.op) {
    case AttrTest::Op::kExists:
      return true;
    case AttrTest::Op::kEquals:
      return StrEq(v, want, ci);
    case AttrTest::Op::kIncludes: {
      // A wanted value that is empty or holds whitespace can never equal one whitespace-separated
      // token, so it fails at once.
      if (want.empty()) return false;
      for (char c : want) {
        if (IsHtmlSpace(c)) return false;
      }
      std::size_t i = 0;
      // Example: value "a  b" with want "b" skips the blanks, finds the tokens "a" and "b", and
      // matches on the second.
      while (i < v.size()) {
        while (i < v.size() && IsHtmlSpace(v[i])) ++i;
        std::size_t j = i;
        while (j < v.size() && !IsHtmlSpace(v[j])) ++j;
        if (j > i && StrEq(v.substr(i, j - i), want, ci)) return true;
        i = j;
      }
      return false;
    }
    case AttrTest::Op::kDash:
      // Example: want "en" matches "en" and "en-US" (v[2] is '-') but not "english".
      return StrEq(v, want, ci) ||
             (v.size() > want.size() && v[want.size()] == '-' && StrEq(v.substr(0, want.size()), want, ci));
    case AttrTest::Op::kPrefix:
      // Prefix, suffix and substring tests with an empty wanted value never match.
      return !want.empty() && v.size() >= want.size() && StrEq(v.substr(0, want.size()), want, ci);
    case AttrTest::Op::kSuffix:
      return !want.empty() && v.size() >= want.size() && StrEq(v.substr(v.size() - want.size()), want, ci);
    case AttrTest::Op::kContains: {
      if (want.empty() || v.size() < want.size()) return false;
      // The case-insensitive path compares the wanted length at every offset.
      if (!ci) return v.find(want) != std::string_view::npos;
      for (std::size_t i = 0; i + want.size() <= v.size(); ++i) {
        if (EqualsIgnoreCase(v.substr(i, want.size()), want)) return true;
      }
      return false;
    }
  }
  return false;
}

// Class tokens are split on HTML whitespace and compared case-sensitively.
bool HasClassToken(const NodeData& e, std::string_view name) {
  const Attribute* a = FindAttr(e, "class");
  if (a == nullptr) return false;
  const std::string_view v = a->value;
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && IsHtmlSpace(v[i])) ++i;
    std::size_t j = i;
    while (j < v.size() && !IsHtmlSpace(v[j])) ++j;
    if (j > i && v.substr(i, j - i) == name) return true;
    i = j;
  }
  return false;
}

// Text, comments and other non-elements never match; the type compares without case, ids and
// classes with it.
bool MatchCompound(const Compound& c, const NodeData& e) {
  if (e.kind != NodeKind::kElement) return false;
  if (!c.tag.empty() && !EqualsIgnoreCase(e.name, c.tag)) return false;
  for (const std::string& id : c.ids) {
    const Attribute* a = FindAttr(e, "id");
    if (a == nullptr || a->value != id) return false;
  }
  for (const std::string& cls : c.classes) {
    if (!HasClassToken(e, cls)) return false;
  }
  for (const AttrTest& t : c.attrs) {
    if (!MatchAttr(t, e)) return false;
  }
  return true;
}

// Non-element parents, such as a document node, end the ancestor chain, so a search stops at the
// root element.
const NodeData* ParentElement(const NodeData& e) {
  const NodeData* p = e.parent;
  return p != nullptr && p->kind == NodeKind::kElement ? p : nullptr;
}

enum class Outcome { kMatch, kFailHere, kFailEverywhere };

// Matches compounds[0..i] with compounds[i] at `e`. kFailEverywhere tells the caller that no
// element further up can satisfy the rest either, which ends a descendant search.
Outcome MatchFrom(const Complex& c, std::size_t i, const NodeData& e) {
  // Example for "div > p span" at a span: i is 2, so ancestors are tried for p. For each p the
  // child combinator checks only its parent for div; a wrong parent gives kFailHere and the climb
  // continues, while a p with no element parent gives kFailEverywhere and the search stops.
  if (!MatchCompound(c.compounds[i], e)) return Outcome::kFailHere;
  if (i == 0) return Outcome::kMatch;
  if (c.combinators[i - 1] == Combinator::kChild) {
    const NodeData* p = ParentElement(e);
    return p == nullptr ? Outcome::kFailEverywhere : MatchFrom(c, i - 1, *p);
  }
  for (const NodeData* p = ParentElement(e); p != nullptr; p = ParentElement(*p)) {
    const Outcome r = MatchFrom(c, i - 1, *p);
    // kMatch and kFailEverywhere both end the climb; only kFailHere tries the next ancestor up.
    if (r != Outcome::kFailHere) return r;
  }
  return Outcome::kFailEverywhere;
}

}  // namespace

// Starts at the last compound, the one the element itself must satisfy; that index is valid
// because parsing never yields an empty complex.
bool MatchesList(const SelectorList& list, const NodeData& element) {
  for (const Complex& c : list.items) {
    if (MatchFrom(c, c.compounds.size() - 1, element) == Outcome::kMatch) return true;
  }
  return false;
}

}  // namespace detail

// Writes the parse error to stderr and aborts, so it suits only selectors fixed in source.
Selector Selector::MustParse(std::string_view text) {
  Result<Selector> s = Parse(text);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    std::abort();
  }
  return *std::move(s);
}

Result<Selector> Selector::Parse(std::string_view text) {
  detail::Parser p(text);
  Result<detail::SelectorList> list = p.ParseList();
  if (!list.ok()) return list.error();
  Selector s;
  // The parsed list is shared and const, so copies of a Selector share one parse.
  s.list_ = std::make_shared<const detail::SelectorList>(std::move(list).value());
  return s;
}

const std::string& Selector::Text() const {
  // A Selector with no parsed list reports an empty text; the static keeps the returned reference
  // valid.
  static const std::string kEmpty;
  return list_ != nullptr ? list_->text : kEmpty;
}

}  // namespace tav::html
