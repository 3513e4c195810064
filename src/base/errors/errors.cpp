/*
 * Implements shared, immutable error nodes, Go-style quoting and the printf-like formatter behind
 * Sprintf and Errorf. Copies of an error share one node, so pointer identity defines an error's
 * kind. Wrap adds one cause, Join keeps several and marks its node as joined, and Is searches that
 * cause graph recursively. FormatImpl walks the format once, consuming arguments in order and
 * collecting %w errors for Errorf to wrap.
 */
#include "base/errors/errors.h"

#include <cstdio>
#include <cstdlib>

namespace tav {

namespace detail {
// Result accessors call this when no value is present; aborting here means an empty optional is
// never read.
void ValueOfError(const Error& err) {
  std::fprintf(stderr, "Result::value() on an error: %s\n", err.Message().c_str());
  std::abort();
}
}  // namespace detail

namespace {
// A function-local static lets Message return a reference for the nil error without returning a
// dangling temporary.
const std::string& EmptyString() {
  static const std::string kEmpty;
  return kEmpty;
}
}  // namespace

Error Error::New(std::string message) {
  Error e;
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  e.node_ = std::move(node);
  return e;
}

const std::string& Error::Message() const { return node_ ? node_->message : EmptyString(); }

Error Error::Unwrap() const {
  // A joined node reports no single cause, so Unwrap is empty for it even though causes is filled;
  // Joined gives those causes.
  if (!node_ || node_->joined || node_->causes.empty()) return Error();
  return node_->causes.front();
}

std::vector<Error> Error::Joined() const {
  if (!node_ || !node_->joined) return {};
  return node_->causes;
}

// A nil target matches only a nil error. Otherwise the search is depth-first, so in Errorf("run:
// %w", Join({x, Wrap(s, m)})) it reaches s through the join's second cause.
bool Error::Is(const Error& target) const {
  if (!target.node_) return !node_;
  if (!node_) return false;
  if (node_ == target.node_) return true;
  for (const Error& c : node_->causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string message) {
  Error e;
  auto node = std::make_shared<Error::Node>();
  node->message = std::move(message);
  // With a nil cause, causes stays empty, so the result behaves like Error::New and Is finds
  // nothing below it.
  if (cause) node->causes.push_back(cause);
  e.node_ = std::move(node);
  return e;
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  // Even a single surviving error gets a new joined node instead of being returned as it is, so
  // the result has a new identity that still Is its member.
  if (kept.empty()) return Error();
  std::string msg;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) msg += '\n';
    msg += kept[i].Message();
  }
  Error e;
  auto node = std::make_shared<Error::Node>();
  node->message = std::move(msg);
  node->causes = std::move(kept);
  node->joined = true;
  e.node_ = std::move(node);
  return e;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 for an
// invalid byte (length 1).
std::pair<long, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  long cp = 0;
  long min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // For a sequence cut short at the end of the input, only the lead byte is reported invalid, so
  // the caller escapes it and continues from the next byte.
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // This rejects overlong forms (C0 80 decodes to 0, below min 0x80), values beyond Unicode, and
  // surrogates such as ED A0 80, which decodes to 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// Printable in the sense of Go's strconv.IsPrint, approximated: everything but control
// characters, the soft hyphen, line/paragraph separators, byte-order mark and non-characters.
bool IsPrintRune(long cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0xA0) return false;  // C1 controls and no-break space (Go escapes it)
  if (cp == 0xAD) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp == 0xFEFF) return false;
  // This matches the last two code points of every plane, for example 0xFFFE, 0xFFFF and 0x1FFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  return true;
}

void AppendHex(std::string& out, const char* prefix, unsigned long v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*lx", prefix, width, v);
  out += buf;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = DecodeRune(s, i);
    if (cp < 0) {
      // Each invalid byte is escaped on its own, so the three bytes of an encoded surrogate become
      // three separate \x escapes.
      AppendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintRune(cp)) {
          // Printable runes are copied as their original bytes, so valid UTF-8 such as accented
          // letters stays unescaped.
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          AppendHex(out, "\\x", static_cast<unsigned long>(cp), 2);
        } else if (cp < 0x10000) {
          AppendHex(out, "\\u", static_cast<unsigned long>(cp), 4);
        } else {
          AppendHex(out, "\\U", static_cast<unsigned long>(cp), 8);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace detail {

namespace {
std::string ValueText(const FmtArg::Value& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", d);
      return buf;
    }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Error& e) const { return e ? e.Message() : "<nil>"; }
  };
  return std::visit(Visitor{}, v);
}
}  // namespace

std::string FormatImpl(std::string_view format, const std::vector<FmtArg>& args, std::vector<Error>* wrapped) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone % at the very end is copied literally, so "trailing %" prints unchanged.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg::Value& v = args[next++].value();
    switch (verb) {
      case 'q':
        out += Quote(ValueText(v));
        break;
      case 'w':
        if (const Error* e = std::get_if<Error>(&v)) {
          // Only non-nil errors are collected, so %w on a nil error prints <nil> but wraps
          // nothing.
          if (wrapped && *e) wrapped->push_back(*e);
        }
        out += ValueText(v);
        break;
      case 'd':
        if (std::holds_alternative<std::int64_t>(v) || std::holds_alternative<std::uint64_t>(v)) {
          out += ValueText(v);
        } else {
          out += "%!d(" + ValueText(v) + ")";
        }
        break;
      default:  // s, v
        out += ValueText(v);
    }
  }
  // Leftover arguments are reported once rather than listed: Sprintf("x", 1) gives x%!(EXTRA).
  if (next < args.size()) {
    out += "%!(EXTRA)";
  }
  return out;
}

}  // namespace detail
}  // namespace tav
