/*
 * Builds a mutable HTML tree from gumbo's parse output and offers navigation, text extraction,
 * serialisation, CSS selection and editing over it. Parse copies gumbo's nodes into a Tree of
 * NodeData, linked by parent, first/last child and prev/next sibling pointers, and then frees
 * gumbo's output, so no later code refers to gumbo memory. Node and Document handles pair a
 * NodeData pointer with the shared Tree. The detail helpers maintain the sibling links that every
 * traversal, selection and removal relies on.
 */
#include "base/html/html.h"

#include <gumbo.h>

#include <cstdint>
#include <utility>

#include "base/html/tree.h"

namespace tav::html {

namespace detail {

// Links child as the new last child; child must not already be linked elsewhere, because its old
// neighbours are not updated.
void AppendChild(NodeData* parent, NodeData* child) {
  child->parent = parent;
  child->prev = parent->last;
  child->next = nullptr;
  if (parent->last != nullptr) {
    parent->last->next = child;
  } else {
    parent->first = child;
  }
  parent->last = child;
}

// A null `before` means append. Otherwise child takes before's place in the sibling chain and
// becomes parent->first when before was the first child.
void InsertBefore(NodeData* parent, NodeData* child, NodeData* before) {
  if (before == nullptr) {
    AppendChild(parent, child);
    return;
  }
  child->parent = parent;
  child->next = before;
  child->prev = before->prev;
  if (before->prev != nullptr) {
    before->prev->next = child;
  } else {
    parent->first = child;
  }
  before->prev = child;
}

// Unlinks node from its parent and siblings, patching first/last when it sat at either end, then
// clears its own links; a node without a parent is left unchanged. Its own children stay attached
// to it.
void Detach(NodeData* node) {
  NodeData* p = node->parent;
  if (p == nullptr) return;
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    p->first = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    p->last = node->prev;
  }
  node->parent = node->next = node->prev = nullptr;
}

namespace {
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// Case folding is ASCII-only: bytes outside A–Z, including UTF-8 bytes, must match exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// Non-elements never have attributes; the first name that matches, ignoring ASCII case, wins.
const Attribute* FindAttr(const NodeData& n, std::string_view name) {
  if (n.kind != NodeKind::kElement) return nullptr;
  for (const Attribute& a : n.attrs) {
    if (EqualsIgnoreCase(a.name, name)) return &a;
  }
  return nullptr;
}

}  // namespace detail

namespace {

using detail::NodeData;
using detail::Tree;

// The name is chosen in this order: the SVG camel-case form when gumbo knows one, then the
// normalised name of a known tag, then the lower-cased source tag text. The name is empty when
// there is no source text.
std::string ElementName(const GumboElement& e) {
  GumboStringPiece original = e.original_tag;
  // Source text counts only when it looks like a tag, starting with '<' and at least two bytes
  // long; gumbo_tag_from_original_text then narrows the piece to the bare tag name.
  const bool has_original = original.data != nullptr && original.length >= 2 && original.data[0] == '<';
  if (has_original) gumbo_tag_from_original_text(&original);
  if (e.tag_namespace == GUMBO_NAMESPACE_SVG && has_original) {
    if (const char* svg = gumbo_normalize_svg_tagname(&original); svg != nullptr) return svg;
  }
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  if (!has_original) return {};
  return detail::ToLowerAscii(std::string_view(original.data, original.length));
}

// Foreign attributes (xlink:href, xml:lang, xmlns:xlink) keep their prefix, as serialisation
// and lookups expect.
std::string QualifiedName(const GumboAttribute& a) {
  std::string local = a.name != nullptr ? a.name : "";
  switch (a.attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XLINK:
      return "xlink:" + local;
    case GUMBO_ATTR_NAMESPACE_XML:
      return "xml:" + local;
    case GUMBO_ATTR_NAMESPACE_XMLNS:
      // A bare xmlns attribute keeps its name instead of becoming xmlns:xmlns.
      return local == "xmlns" ? local : "xmlns:" + local;
    case GUMBO_ATTR_NAMESPACE_NONE:
      break;
  }
  return local;
}

detail::Namespace NamespaceOf(GumboNamespaceEnum ns) {
  switch (ns) {
    case GUMBO_NAMESPACE_SVG:
      return detail::Namespace::kSvg;
    case GUMBO_NAMESPACE_MATHML:
      return detail::Namespace::kMathMl;
    case GUMBO_NAMESPACE_HTML:
      break;
  }
  return detail::Namespace::kHtml;
}

// Copies gumbo's tree below `src` into `dst` (iteratively: outside input may nest deeply).
void CopyChildren(Tree& tree, const GumboVector& src_children, NodeData* dst) {
  struct Item {
    const GumboNode* node;
    NodeData* parent;
  };
  std::vector<Item> stack;
  auto push_children = [&stack](const GumboVector& v, NodeData* parent) {
    // Children are pushed last to first, so the stack pops them in document order and AppendChild
    // keeps their original order.
    for (unsigned i = v.length; i > 0; --i) stack.push_back({static_cast<const GumboNode*>(v.data[i - 1]), parent});
  };
  push_children(src_children, dst);
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    const GumboNode* g = it.node;
    switch (g->type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& e = g->v.element;
        // Templates are copied as ordinary elements, and their contents become regular children.
        NodeData* n = tree.New(NodeKind::kElement);
        n->ns = NamespaceOf(e.tag_namespace);
        n->name = ElementName(e);
        n->attrs.reserve(e.attributes.length);
        for (unsigned i = 0; i < e.attributes.length; ++i) {
          const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
          n->attrs.push_back(Attribute{QualifiedName(*a), a->value != nullptr ? a->value : ""});
        }
        detail::AppendChild(it.parent, n);
        push_children(e.children, n);
        break;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_COMMENT: {
        // Whitespace and CDATA nodes become plain text nodes; only comments keep a kind of their
        // own.
        NodeData* n = tree.New(g->type == GUMBO_NODE_COMMENT ? NodeKind::kComment : NodeKind::kText);
        if (g->v.text.text != nullptr) n->data = g->v.text.text;
        detail::AppendChild(it.parent, n);
        break;
      }
      case GUMBO_NODE_DOCUMENT:
        break;  // never below the root
    }
  }
}

// Code points with the Unicode White_Space property, including U+0085, the no-break space and the
// U+2000–U+200A spaces.
bool IsUnicodeSpace(std::uint32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space character at s[i] (0 when it is none). Invalid UTF-8 is never
// white space.
std::size_t SpaceAt(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return IsUnicodeSpace(b0) ? 1 : 0;
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  std::uint32_t c = 0;
  std::size_t len = 0;
  // Two-byte example: C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break space, with length 2.
  if ((b0 & 0xE0) == 0xC0 && cont(1)) {
    c = (b0 & 0x1Fu) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    len = 2;
  } else if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    c = (b0 & 0x0Fu) << 12 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6 |
        (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    len = 3;
  } else {
    return 0;  // four-byte sequences hold no white space
  }
  return IsUnicodeSpace(c) ? len : 0;
}

// Text and comment nodes return their own data. For any other node only descendant text nodes
// count, so comments inside an element are skipped; text is appended in the order NextInSubtree
// visits nodes, bounded by root.
void AppendText(const NodeData& root, std::string& out) {
  if (root.kind == NodeKind::kText || root.kind == NodeKind::kComment) {
    out += root.data;
    return;
  }
  for (const NodeData* n = root.first != nullptr ? root.first : nullptr; n != nullptr;
       n = detail::NextInSubtree(n, &root)) {
    if (n->kind == NodeKind::kText) out += n->data;
  }
}

// Deep-copies src and its whole subtree into tree without recursion, copying kind, namespace,
// name, data and attributes.
NodeData* CloneInto(Tree& tree, const NodeData& src) {
  auto copy = [&tree](const NodeData& s) {
    NodeData* n = tree.New(s.kind);
    n->ns = s.ns;
    n->name = s.name;
    n->data = s.data;
    n->attrs = s.attrs;
    return n;
  };
  NodeData* root = copy(src);
  // Walk the source subtree in preorder, keeping the copy of the current node's parent.
  const NodeData* s = src.first;
  NodeData* parent = root;
  while (s != nullptr) {
    NodeData* c = copy(*s);
    detail::AppendChild(parent, c);
    if (s->first != nullptr) {
      parent = c;
      s = s->first;
      continue;
    }
    // At a last child, the walk climbs until it finds a node with a next sibling, moving the
    // copy's parent up in step; reaching src itself ends the walk.
    while (s != &src && s->next == nullptr) {
      s = s->parent;
      parent = parent->parent;
    }
    s = s == &src ? nullptr : s->next;
  }
  return root;
}

}  // namespace

// Drops leading and trailing white space and turns each inner run into one space: " a\n\t b "
// gives "a b". A blank is written only before the next non-space byte, so a trailing run
// disappears.
std::string CollapseWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::size_t len = SpaceAt(text, i); len > 0) {
      pending_blank = !out.empty();
      i += len;
      continue;
    }
    if (pending_blank) {
      out += ' ';
      pending_blank = false;
    }
    // Non-space bytes are copied one at a time; multi-byte characters pass through intact because
    // SpaceAt returns 0 for their continuation bytes.
    out += text[i];
    ++i;
  }
  return out;
}

// ---- Document ----

Document Document::Parse(std::string_view html) {
  // Every document root is a kDocument node; a doctype, when present, becomes its first child,
  // ahead of the copied content.
  auto tree = std::make_shared<Tree>();
  NodeData* root = tree->New(NodeKind::kDocument);
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  const GumboDocument& doc = out->document->v.document;
  if (doc.has_doctype) {
    NodeData* dt = tree->New(NodeKind::kDoctype);
    dt->name = doc.name != nullptr ? doc.name : "";
    detail::AppendChild(root, dt);
  }
  CopyChildren(*tree, doc.children, root);
  // gumbo's output is freed here; all names, attributes and text were copied into the tree as
  // strings, so the Document does not point into it.
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return Document(std::move(tree), root);
}

// Returns the first element child of the root, skipping the doctype and comments; a handle without
// a node gives an empty Node.
Node Document::DocumentElement() const {
  if (node_ == nullptr) return {};
  for (NodeData* c = node_->first; c != nullptr; c = c->next) {
    if (c->kind == NodeKind::kElement) return Node(tree_, c);
  }
  return {};
}

// Only direct children of the document element are searched.
Node Document::Head() const {
  Node html = DocumentElement();
  for (Node c = html.FirstElementChild(); c; c = c.NextElementSibling()) {
    if (c.Is("head")) return c;
  }
  return {};
}

Node Document::Body() const {
  Node html = DocumentElement();
  for (Node c = html.FirstElementChild(); c; c = c.NextElementSibling()) {
    if (c.Is("body")) return c;
  }
  return {};
}

// ---- Node ----

NodeKind Node::Kind() const { return node_ != nullptr ? node_->kind : NodeKind::kDocument; }

bool Node::IsElement() const { return node_ != nullptr && node_->kind == NodeKind::kElement; }

std::string_view Node::TagName() const { return IsElement() ? std::string_view(node_->name) : std::string_view(); }

// Tag comparison ignores ASCII case, and non-elements never match.
bool Node::Is(std::string_view tag) const { return IsElement() && detail::EqualsIgnoreCase(node_->name, tag); }

std::string_view Node::Data() const {
  if (node_ == nullptr) return {};
  switch (node_->kind) {
    case NodeKind::kText:
    case NodeKind::kComment:
      return node_->data;
    case NodeKind::kDoctype:
      return node_->name;
    default:
      return {};
  }
}

std::optional<std::string> Node::Attr(std::string_view name) const {
  if (node_ == nullptr) return std::nullopt;
  // FindAttr returns null for non-elements, so text and comment nodes report no attributes.
  if (const Attribute* a = detail::FindAttr(*node_, name)) return a->value;
  return std::nullopt;
}

std::string Node::AttrOr(std::string_view name, std::string_view fallback) const {
  if (node_ != nullptr) {
    if (const Attribute* a = detail::FindAttr(*node_, name)) return a->value;
  }
  return std::string(fallback);
}

bool Node::HasAttr(std::string_view name) const {
  return node_ != nullptr && detail::FindAttr(*node_, name) != nullptr;
}

std::vector<Attribute> Node::Attributes() const { return IsElement() ? node_->attrs : std::vector<Attribute>{}; }

// Splits the class attribute on HTML white space and compares each token exactly and
// case-sensitively: class="a  btn" has btn but not Btn or bt.
bool Node::HasClass(std::string_view name) const {
  if (node_ == nullptr || name.empty()) return false;
  const Attribute* a = detail::FindAttr(*node_, "class");
  if (a == nullptr) return false;
  std::string_view v = a->value;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && is_space(v[i])) ++i;
    std::size_t j = i;
    while (j < v.size() && !is_space(v[j])) ++j;
    if (j > i && v.substr(i, j - i) == name) return true;
    i = j;
  }
  return false;
}

Node Node::Parent() const { return node_ != nullptr && node_->parent != nullptr ? Node(tree_, node_->parent) : Node(); }

std::vector<Node> Node::Children() const {
  std::vector<Node> out;
  if (node_ == nullptr) return out;
  for (NodeData* c = node_->first; c != nullptr; c = c->next) out.push_back(Node(tree_, c));
  return out;
}

std::vector<Node> Node::ElementChildren() const {
  std::vector<Node> out;
  if (node_ == nullptr) return out;
  for (NodeData* c = node_->first; c != nullptr; c = c->next) {
    if (c->kind == NodeKind::kElement) out.push_back(Node(tree_, c));
  }
  return out;
}

Node Node::FirstChild() const {
  return node_ != nullptr && node_->first != nullptr ? Node(tree_, node_->first) : Node();
}

Node Node::FirstElementChild() const {
  if (node_ == nullptr) return {};
  for (NodeData* c = node_->first; c != nullptr; c = c->next) {
    if (c->kind == NodeKind::kElement) return Node(tree_, c);
  }
  return {};
}

Node Node::NextSibling() const {
  return node_ != nullptr && node_->next != nullptr ? Node(tree_, node_->next) : Node();
}

Node Node::PreviousSibling() const {
  return node_ != nullptr && node_->prev != nullptr ? Node(tree_, node_->prev) : Node();
}

Node Node::NextElementSibling() const {
  if (node_ == nullptr) return {};
  for (NodeData* c = node_->next; c != nullptr; c = c->next) {
    if (c->kind == NodeKind::kElement) return Node(tree_, c);
  }
  return {};
}

Node Node::PreviousElementSibling() const {
  if (node_ == nullptr) return {};
  for (NodeData* c = node_->prev; c != nullptr; c = c->prev) {
    if (c->kind == NodeKind::kElement) return Node(tree_, c);
  }
  return {};
}

std::string Node::Text() const {
  std::string out;
  if (node_ != nullptr) AppendText(*node_, out);
  return out;
}

std::string Node::CollapsedText() const { return CollapseWhitespace(Text()); }

std::string Node::InnerHtml() const {
  std::string out;
  if (node_ != nullptr) detail::SerializeChildren(*node_, out);
  return out;
}

std::string Node::OuterHtml() const {
  std::string out;
  if (node_ == nullptr) return out;
  // Document and fragment roots have no markup of their own, so only their children are written.
  if (node_->kind == NodeKind::kDocument || node_->kind == NodeKind::kFragment) {
    detail::SerializeChildren(*node_, out);
  } else {
    detail::SerializeNode(*node_, out);
  }
  return out;
}

// A selector that fails to parse becomes the error result; otherwise the parsed overload does the
// work.
Result<std::vector<Node>> Node::Select(std::string_view selector) const {
  Result<Selector> s = Selector::Parse(selector);
  if (!s.ok()) return s.error();
  return Select(*s);
}

std::vector<Node> Node::Select(const Selector& selector) const {
  std::vector<Node> out;
  if (node_ == nullptr || selector.list_ == nullptr) return out;
  // Searches descendants only, never the node itself, in the order NextInSubtree returns them.
  for (const NodeData* n = node_->first; n != nullptr; n = detail::NextInSubtree(n, node_)) {
    if (n->kind == NodeKind::kElement && detail::MatchesList(*selector.list_, *n)) {
      out.push_back(Node(tree_, const_cast<NodeData*>(n)));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    }
  }
  return out;
}

Result<Node> Node::SelectFirst(std::string_view selector) const {
  Result<Selector> s = Selector::Parse(selector);
  if (!s.ok()) return s.error();
  return SelectFirst(*s);
}

Node Node::SelectFirst(const Selector& selector) const {
  if (node_ == nullptr || selector.list_ == nullptr) return {};
  for (const NodeData* n = node_->first; n != nullptr; n = detail::NextInSubtree(n, node_)) {
    if (n->kind == NodeKind::kElement && detail::MatchesList(*selector.list_, *n)) {
      return Node(tree_, const_cast<NodeData*>(n));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    }
  }
  return {};
}

bool Node::Matches(const Selector& selector) const {
  return IsElement() && selector.list_ != nullptr && detail::MatchesList(*selector.list_, *node_);
}

void Node::Remove() {
  // The document root is never detached; Detach itself ignores nodes that have no parent.
  if (node_ == nullptr || node_->kind == NodeKind::kDocument) return;
  detail::Detach(node_);
}

Result<std::size_t> Node::RemoveAll(std::string_view selector) {
  Result<Selector> s = Selector::Parse(selector);
  if (!s.ok()) return s.error();
  return RemoveAll(*s);
}

// The successor is found before Detach clears n's parent and sibling links, which the climb needs.
// Matches inside a removed subtree are neither visited nor counted.
std::size_t Node::RemoveAll(const Selector& selector) {
  std::size_t removed = 0;
  if (node_ == nullptr || selector.list_ == nullptr) return removed;
  const NodeData* n = node_->first;
  while (n != nullptr) {
    if (n->kind == NodeKind::kElement && detail::MatchesList(*selector.list_, *n)) {
      // Step past the subtree before detaching it.
      const NodeData* after = n;
      while (after != node_ && after->next == nullptr) after = after->parent;
      // The successor is the next sibling of n or of its nearest ancestor below this node; if
      // there is none, the walk is done.
      after = after == node_ ? nullptr : after->next;
      detail::Detach(const_cast<NodeData*>(n));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
      ++removed;
      n = after;
      continue;
    }
    n = detail::NextInSubtree(n, node_);
  }
  return removed;
}

// Requires a parent. The new text node is inserted before this node, which is then detached
// together with its subtree, so this handle afterwards refers to a detached node.
void Node::ReplaceWithText(std::string_view text) {
  if (node_ == nullptr || node_->parent == nullptr) return;
  NodeData* t = tree_->New(NodeKind::kText);
  t->data = std::string(text);
  detail::InsertBefore(node_->parent, t, node_);
  detail::Detach(node_);
}

// The clone lives in a new tree of its own, so editing it never affects the original document.
Node Node::Clone() const {
  if (node_ == nullptr) return {};
  auto tree = std::make_shared<Tree>();
  NodeData* root = CloneInto(*tree, *node_);
  return Node(std::move(tree), root);
}

}  // namespace tav::html
