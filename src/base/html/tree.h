// Internal: the tree behind html.h's handles and the pieces the parts of the module share.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/html/html.h"

namespace tav::html::detail {

enum class Namespace { kHtml, kSvg, kMathMl };

struct NodeData {
  NodeKind kind = NodeKind::kElement;
  Namespace ns = Namespace::kHtml;
  std::string name;  // element name or doctype name
  std::string data;  // text or comment data
  std::vector<Attribute> attrs;
  NodeData* parent = nullptr;
  NodeData* first = nullptr;
  NodeData* last = nullptr;
  NodeData* next = nullptr;
  NodeData* prev = nullptr;
};

// Owns every node ever created for one tree (detached nodes included), so handles to removed
// nodes stay valid. Nodes never move (deque).
struct Tree {
  std::deque<NodeData> nodes;

  NodeData* New(NodeKind kind) {
    NodeData& n = nodes.emplace_back();
    n.kind = kind;
    return &n;
  }
};

void AppendChild(NodeData* parent, NodeData* child);
void InsertBefore(NodeData* parent, NodeData* child, NodeData* before);
void Detach(NodeData* node);

// Next node in document order within the subtree of `root` (preorder), or null.
inline const NodeData* NextInSubtree(const NodeData* n, const NodeData* root) {
  if (n->first != nullptr) return n->first;
  while (n != root) {
    if (n->next != nullptr) return n->next;
    n = n->parent;
  }
  return nullptr;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::string ToLowerAscii(std::string_view s);
const Attribute* FindAttr(const NodeData& n, std::string_view name);

// Serialisation (serialize.cpp).
void SerializeChildren(const NodeData& n, std::string& out);
void SerializeNode(const NodeData& n, std::string& out);

// Selector matching (selector.cpp).
bool MatchesList(const SelectorList& list, const NodeData& element);

}  // namespace tav::html::detail
