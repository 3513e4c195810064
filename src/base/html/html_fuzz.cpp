// Fuzzes the HTML wrapper: the first line of the input is a selector, the rest a page. The page
// is parsed, queried, edited, copied and serialised; the selector text is always parsed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/html/html.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view selector_text = nl == std::string_view::npos ? input : input.substr(0, nl);
  const std::string_view page = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  using tav::html::Document;
  using tav::html::Node;
  using tav::html::Selector;

  tav::Result<Selector> selector = Selector::Parse(selector_text);
  Document doc = Document::Parse(page);
  std::size_t sink = doc.Html().size() + doc.Text().size() + doc.Body().CollapsedText().size();

  if (selector.ok()) {
    const std::vector<Node> matches = doc.Select(*selector);
    for (const Node& n : matches) {
      sink += n.OuterHtml().size() + n.InnerHtml().size() + n.CollapsedText().size() + n.Attributes().size();
      sink += n.Parent().TagName().size() + n.ElementChildren().size();
    }
    if (!matches.empty()) {
      Node copy = matches.front().Clone();
      sink += copy.Select(*selector).size();
      for (Node br : copy.Select(*Selector::Parse("br"))) br.ReplaceWithText(" ");
      sink += copy.RemoveAll(*selector) + copy.CollapsedText().size();
      Node last = matches.back();
      last.Remove();
      sink += last.OuterHtml().size();
    }
    sink += doc.RemoveAll(*selector);
  }
  // The edited document serialises and parses again.
  Document again = Document::Parse(doc.Html());
  sink += again.Html().size();
  return sink == 0 ? 0 : 0;
}
