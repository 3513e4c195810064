// Hand-written HTML serialiser (the HTML fragment serialisation algorithm): gumbo parses only
// and has no serialiser, and the tree it would serialise is ours anyway.
#include <string>
#include <string_view>

#include "base/html/tree.h"

namespace tav::html::detail {

namespace {

// Only HTML-namespace elements can be void. A void element gets no closing tag, and its children
// are never written.
bool IsVoid(const NodeData& n) {
  if (n.ns != Namespace::kHtml) return false;
  static constexpr std::string_view kVoid[] = {"area",  "base",  "basefont", "bgsound", "br",    "col",
                                               "embed", "frame", "hr",       "img",     "input", "keygen",
                                               "link",  "meta",  "param",    "source",  "track", "wbr"};
  for (std::string_view v : kVoid) {
    if (n.name == v) return true;
  }
  return false;
}

// Elements whose text children are written as they are.
bool IsRawTextParent(const NodeData* p) {
  // Text directly inside these HTML elements is written unescaped, so script and style content
  // keeps its characters.
  if (p == nullptr || p->kind != NodeKind::kElement || p->ns != Namespace::kHtml) return false;
  static constexpr std::string_view kRaw[] = {"style", "script", "xmp", "iframe", "noembed", "noframes", "plaintext"};
  for (std::string_view v : kRaw) {
    if (p->name == v) return true;
  }
  return false;
}

// '&' is always escaped and the UTF-8 no-break space becomes "&nbsp;". Attribute mode escapes '"'
// only; text mode escapes '<' and '>' only. Example: text `a<b & "c"` gives `a&lt;b &amp; "c"`.
void Escape(std::string_view s, bool attribute, std::string& out) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
      out += "&nbsp;";
      ++i;
    } else if (attribute && c == '"') {
      out += "&quot;";
    } else if (!attribute && c == '<') {
      out += "&lt;";
    } else if (!attribute && c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
}

// Every attribute value is written in double quotes, even an empty one.
void OpenTag(const NodeData& n, std::string& out) {
  out += '<';
  out += n.name;
  for (const Attribute& a : n.attrs) {
    out += ' ';
    out += a.name;
    out += "=\"";
    Escape(a.value, true, out);
    out += '"';
  }
  out += '>';
}

// Comment data is written as it stands; a doctype writes only its name; other non-element kinds
// write nothing.
void Leaf(const NodeData& n, std::string& out) {
  switch (n.kind) {
    case NodeKind::kText:
      if (IsRawTextParent(n.parent)) {
        out += n.data;
      } else {
        Escape(n.data, false, out);
      }
      break;
    case NodeKind::kComment:
      out += "<!--";
      out += n.data;
      out += "-->";
      break;
    case NodeKind::kDoctype:
      out += "<!DOCTYPE ";
      out += n.name;
      out += '>';
      break;
    default:
      break;
  }
}

// Writes `root` (when `self`) or only its children, iteratively: outside input may nest deeply.
void Serialize(const NodeData& root, bool self, std::string& out) {
  const NodeData* n = nullptr;
  if (self) {
    if (root.kind != NodeKind::kElement) {
      Leaf(root, out);
      return;
    }
    OpenTag(root, out);
    // A void root writes its opening tag only.
    if (IsVoid(root)) return;
  }
  n = root.first;
  while (n != nullptr) {
    if (n->kind == NodeKind::kElement) {
      OpenTag(*n, out);
      // An element with children is entered here; its closing tag is written when climbing back
      // out below.
      if (!IsVoid(*n) && n->first != nullptr) {
        n = n->first;
        continue;
      }
      if (!IsVoid(*n)) {
        out += "</";
        out += n->name;
        out += '>';
      }
    } else {
      Leaf(*n, out);
    }
    // Close every element whose last child was just written, up to the root.
    while (n->next == nullptr) {
      n = n->parent;
      // The root is never closed in this loop: after its children the loop ends, and the self
      // branch below writes its closing tag.
      if (n == &root || n == nullptr) {
        n = nullptr;
        break;
      }
      out += "</";
      out += n->name;
      out += '>';
    }
    // Continues with the next sibling of the node written last or of the element just closed.
    if (n != nullptr) n = n->next;
  }
  if (self) {
    out += "</";
    out += root.name;
    out += '>';
  }
}

}  // namespace

void SerializeChildren(const NodeData& n, std::string& out) {
  // A void element has no content to write.
  if (n.kind == NodeKind::kElement && IsVoid(n)) return;
  Serialize(n, false, out);
}

void SerializeNode(const NodeData& n, std::string& out) { Serialize(n, true, out); }

}  // namespace tav::html::detail
