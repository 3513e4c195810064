// HTML documents: parsing (HTML5 rules, through gumbo), CSS-selector queries, text, HTML
// serialisation, removal and cloning. The parser's tree is copied into a tree of our own right
// after parsing, so edits, clones and queries never touch parser types.
//
// Handles (`Node`, `Document`) are cheap values that keep their tree alive; copying a handle
// does not copy the tree (Clone does). A tree is not
// synchronised: use one tree from one thread at a time (read-only use from several threads is
// fine as long as nobody edits it).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace tav::html {

namespace detail {
struct Tree;
struct NodeData;
struct SelectorList;
}  // namespace detail

enum class NodeKind {
  kDocument,  // the root of a parsed document
  kFragment,  // the root of a parsed fragment
  kElement,
  kText,
  kComment,
  kDoctype,
};

struct Attribute {
  std::string name;   // as the parser reports it: lower case for HTML elements
  std::string value;  // character references decoded
  bool operator==(const Attribute&) const = default;
};

// A compiled selector list. Supported: type selectors and `*`, `#id`, `.class`, attribute
// selectors `[a]`, `[a=v]`, `[a~=v]`, `[a|=v]`, `[a^=v]`, `[a$=v]`, `[a*=v]` (values as
// identifiers or quoted strings, optional ` i` / ` s` flag), compound selectors, the descendant
// and child (`>`) combinators and comma lists. Tag and attribute names match regardless of
// case; attribute values match case-sensitively except for the attributes HTML lists as
// case-insensitive (`type`, `method`, `checked`, `disabled`, ...), as browsers do.
class Selector {
 public:
  // Errors: "invalid selector %q: <reason>".
  static Result<Selector> Parse(std::string_view text);
  // For a selector fixed in the source: an invalid one is a programming error, reported on
  // standard error before the process aborts (at its first use, which every test reaches).
  static Selector MustParse(std::string_view text);
  const std::string& Text() const;

 private:
  friend class Node;
  std::shared_ptr<const detail::SelectorList> list_;
};

class Document;

// A node of a tree, or the null node (default-constructed; `!node` is true). Accessors on the
// null node return empty values; edits on it do nothing.
class Node {
 public:
  Node() = default;

  explicit operator bool() const { return node_ != nullptr; }
  // Identity: the same node of the same tree.
  bool operator==(const Node& other) const { return node_ == other.node_; }

  NodeKind Kind() const;  // kDocument for the null node: test the node first
  bool IsElement() const;
  // Element name: lower case for HTML elements (SVG names in their usual mixed case); empty
  // for other nodes.
  std::string_view TagName() const;
  // True for an element with this tag name (ASCII case-insensitive).
  bool Is(std::string_view tag) const;
  // The character data of a text or comment node, the name of a doctype; empty otherwise.
  std::string_view Data() const;

  // Attributes (names compared ASCII case-insensitively).
  std::optional<std::string> Attr(std::string_view name) const;
  std::string AttrOr(std::string_view name, std::string_view fallback = {}) const;
  bool HasAttr(std::string_view name) const;
  std::vector<Attribute> Attributes() const;
  // True when the class attribute lists `name` (one of its whitespace-separated entries).
  bool HasClass(std::string_view name) const;

  // Tree navigation; the null node where there is none.
  Node Parent() const;
  std::vector<Node> Children() const;
  std::vector<Node> ElementChildren() const;
  Node FirstChild() const;
  Node FirstElementChild() const;
  Node NextSibling() const;
  Node PreviousSibling() const;
  Node NextElementSibling() const;
  Node PreviousElementSibling() const;

  // DOM textContent: the data of every text node below, concatenated in document order
  // (script and style contents included). A text or comment node gives its data.
  std::string Text() const;
  // Text() split at runs of white space (Unicode white space, so also no-break spaces) and
  // joined with single blanks: no leading or trailing blank.
  std::string CollapsedText() const;

  // HTML serialisation of the children (InnerHtml) or of the node itself (OuterHtml). For the
  // document node both give the whole document.
  std::string InnerHtml() const;
  std::string OuterHtml() const;

  // Elements below this node (descendants only, not the node itself) that match, in document
  // order. A selector that does not parse is an error.
  Result<std::vector<Node>> Select(std::string_view selector) const;
  std::vector<Node> Select(const Selector& selector) const;
  // The first match in document order, or the null node.
  Result<Node> SelectFirst(std::string_view selector) const;
  Node SelectFirst(const Selector& selector) const;
  // True when this node is an element that matches.
  bool Matches(const Selector& selector) const;

  // Detaches the node (and its subtree) from its parent. The handle stays usable; the detached
  // subtree can still be read, queried and serialised. The document node cannot be removed.
  void Remove();
  // Removes every element below this node that matches; returns how many were removed
  // (elements inside an already removed element are not counted).
  Result<std::size_t> RemoveAll(std::string_view selector);
  std::size_t RemoveAll(const Selector& selector);
  // Puts a text node with `text` in this node's place (for example a line break replaced by
  // one blank). Nothing happens for a node without parent.
  void ReplaceWithText(std::string_view text);

  // A deep copy of this node in a tree of its own, with no parent: edits of the copy leave the
  // original alone. The copy can be queried (Select looks below it, Matches at it) and
  // serialised.
  Node Clone() const;

 protected:
  Node(std::shared_ptr<detail::Tree> tree, detail::NodeData* node) : tree_(std::move(tree)), node_(node) {}
  friend class Document;
  friend struct NodeAccess;

  std::shared_ptr<detail::Tree> tree_;
  detail::NodeData* node_ = nullptr;
};

// A parsed document; as a Node it is the document node.
class Document : public Node {
 public:
  // Parses UTF-8 bytes by the HTML5 parsing rules. Never fails: malformed markup is repaired
  // the way browsers repair it, invalid UTF-8 becomes U+FFFD.
  static Document Parse(std::string_view html);

  // The `html`, `head` and `body` elements (the null node when absent, e.g. `body` of a
  // frameset document).
  Node DocumentElement() const;
  Node Head() const;
  Node Body() const;
  // The whole document serialised (doctype included).
  std::string Html() const { return InnerHtml(); }

 private:
  using Node::Node;
};

// Collapses white space the way CollapsedText does, for any UTF-8 text.
std::string CollapseWhitespace(std::string_view text);

}  // namespace tav::html
