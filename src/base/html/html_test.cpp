/*
 * Tests for the tav::html wrapper, run through gtest. Most selector tests parse the fixture page
 * kPage once and compare matches by their `data-t` labels, so each expectation is a short string
 * of labels in document order. Further tests cover invalid selectors, queries scoped to a node,
 * deep trees, navigation and attributes, text and white-space collapsing, serialisation round
 * trips, removal and text replacement, independent clones, and repair of malformed or non-UTF-8
 * input. Each test builds its own documents; kPage is never edited, so the tests do not depend on
 * each other's order.
 */
#include "base/html/html.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tav::html {
namespace {

// A small listing page. `data-t` labels name the elements the selector table refers to.
constexpr const char* kPage = R"(<!DOCTYPE html>
<html><head><title>Kurse</title><script>var cell = "<td class=capacity>";</script></head>
<BODY>
<div id="main" class="content wide" data-t="main">
 <h2 class="Heading" data-t="h2">VUE Grundzüge</h2>
 <table id="lvs" class="b3k-data" data-t="table">
  <TR class="header" data-t="hdr"><th data-t="th1">LV</th><th data-t="th2">Plätze</th></TR>
  <tr class="td0" data-lv="1234" data-t="r1"><td class="ver_id" data-t="c11">1234<br>WiSe 2025</td>
   <TD CLASS="capacity" data-t="cap1">3 / 20</TD>
   <td data-t="c13"><form id="gp_an_ab" action="/DSP" method="POST" data-t="f1"><input type="hidden" name="lv" value="1234" data-t="in1"><input type="SUBMIT" value="Anmelden" data-t="in2"></form></td></tr>
  <tr class="td1" data-t="r2"><td class="ver_id" data-t="c21">5678</td><td class="x capacity_entry" data-t="cap2">0 / 25</td>
   <td data-t="c23"><div class="box waitlist  possible" data-t="wl1">Warteliste</div><form id="other" action="/DSP" data-t="f2"><input type="submit" value="Eintragen" disabled data-t="in3"></form></td></tr>
 </table>
 <p title='say "hi"' lang="de-AT" data-t="p1">Hallo&nbsp;Welt</p>
 <a href="/kdcs/x/12/SP" title="Studien plan" data-t="a1">Studienplan</a>
 <a href="https://other.example/logout" data-t="a2">Abmelden</a>
 <span class="box waitlist" data-t="wl2">Auf der Warteliste</span>
</div>
</body></html>)";

// Joins the `data-t` label of each node with single blanks, falling back to the tag name for
// unlabelled elements (the head `script` gives "script"). An empty vector gives "", which is how
// "no match" is written in the tables. The order of the input is kept, so the result also checks
// document order.
std::string Labels(const std::vector<Node>& nodes) {
  std::string out;
  for (const Node& n : nodes) {
    if (!out.empty()) out += ' ';
    out += n.AttrOr("data-t", n.TagName());
  }
  return out;
}

// One selector and its expected matches; an empty `want` means the selector is valid but matches
// nothing.
struct SelectCase {
  const char* selector;
  const char* want;  // labels of the matches in document order
};

// Runs every selector through both Select and SelectFirst on the same document, so the two are
// checked to agree on the first match.
TEST(HtmlSelect, SelectorForms) {
  const SelectCase cases[] = {
      // type selectors, case of tag names, universal selector
      {"h2", "h2"},
      {"H2", "h2"},
      {"th", "th1 th2"},
      {"tr", "hdr r1 r2"},
      {"td.capacity", "cap1"},
      {"TD.capacity", "cap1"},
      {"#lvs > * > *", "hdr r1 r2"},
      {"*[data-lv]", "r1"},
      // ids
      {"#gp_an_ab", "f1"},
      {"form#gp_an_ab", "f1"},
      {"div#gp_an_ab", ""},
      {"#gp\\_an\\_ab", "f1"},
      // classes: several per element, order of the class list irrelevant, names case-sensitive
      {".box.waitlist.possible", "wl1"},
      {".box.waitlist", "wl1 wl2"},
      {".waitlist.box", "wl1 wl2"},
      {".possible.box.waitlist", "wl1"},
      {".Heading", "h2"},
      {".heading", ""},
      {".capacity", "cap1"},
      {".wide", "main"},
      // attribute presence and values, with and without quotes
      {"[disabled]", "in3"},
      {"input[disabled]", "in3"},
      {"p[title]", "p1"},
      {"[data-lv='1234']", "r1"},
      {"[data-lv=\"1234\"]", "r1"},
      {"[data-lv=\\31 234]", "r1"},
      {"[ data-lv = '1234' ]", "r1"},
      {"[DATA-LV='1234']", "r1"},
      {"[data-lv='123']", ""},
      {"[title='Studien plan']", "a1"},
      {"[title=\"say \\\"hi\\\"\"]", "p1"},
      {"[title='say \"hi\"']", "p1"},
      {"[title='say \\'hi\\'']", ""},
      // type values match regardless of case (HTML's case-insensitive attributes), others not
      {"input[type='submit']", "in2 in3"},
      {"input[type=submit]", "in2 in3"},
      {"form[method=post]", "f1"},
      {"[value='anmelden']", ""},
      {"[value='anmelden' i]", "in2"},
      {"input[type='submit' s]", "in3"},
      // substring, prefix, suffix, word and dash matches
      {"[class*='capacity_entry']", "cap2"},
      {"[class*=capacity]", "cap1 cap2"},
      {"td.capacity, [class*='capacity_entry']", "cap1 cap2"},
      {"[href^=\"/kdcs\"]", "a1"},
      {"[href^='']", ""},
      {"a[href$=logout]", "a2"},
      {"a[href$='']", ""},
      {"[class*='']", ""},
      {"[class~=wide]", "main"},
      {"[class~=possible]", "wl1"},
      {"[class~='box waitlist']", ""},
      {"[lang|=de]", "p1"},
      {"[lang|=de-AT]", "p1"},
      {"[lang|=d]", ""},
      // combinators (the parser inserts tbody, so the table has no tr children)
      {"tr td.capacity", "cap1"},
      {"tr>td.capacity", "cap1"},
      {"tbody>tr.td1>td>form>input", "in3"},
      {"tr  >  td[class*=capacity]", "cap1 cap2"},
      {"#lvs > tr", ""},
      {"#lvs > tbody > tr", "hdr r1 r2"},
      {"table td > form > input", "in1 in2 in3"},
      {"table input", "in1 in2 in3"},
      {"#main span", "wl2"},
      {"body > div > table tr > th", "th1 th2"},
      {"div div", "wl1"},
      {"html td.ver_id", "c11 c21"},
      {"tr.td0 td", "c11 cap1 c13"},
      {"tr.td1 > td > .box", "wl1"},
      {"head script", "script"},
      // comma lists: document order, no duplicates
      {"h2, #other", "h2 f2"},
      {"#other, h2", "h2 f2"},
      {"td.capacity, .capacity, TD.capacity", "cap1"},
      {"a,span", "a1 a2 wl2"},
      // UTF-8 in values
      {"[data-x='ü']", ""},
  };
  // Parsed once for all cases; Select and SelectFirst do not edit, so the cases cannot disturb
  // each other.
  Document doc = Document::Parse(kPage);
  for (const SelectCase& c : cases) {
    Result<std::vector<Node>> got = doc.Select(c.selector);
    // ASSERT rather than EXPECT: every selector in the table must parse, and dereferencing a
    // failed Result on the next line would not be meaningful.
    ASSERT_TRUE(got.ok()) << c.selector << ": " << got.error().Message();
    EXPECT_EQ(Labels(*got), c.want) << c.selector;
    Result<Node> first = doc.SelectFirst(c.selector);
    ASSERT_TRUE(first.ok());
    const std::string want = c.want;
    // The expected first match is the first word of `want`: "hdr r1 r2" gives "hdr"; with no
    // blank, find returns npos and substr keeps the whole string; "" stays "". A null first match
    // is turned into an empty vector, so Labels gives "".
    EXPECT_EQ(Labels(*first ? std::vector<Node>{*first} : std::vector<Node>{}), want.substr(0, want.find(' ')))
        << c.selector;
  }
}

// Each string must be rejected by Selector::Parse with the documented message prefix, and the text
// overloads of Select and SelectFirst must fail as well rather than return an empty match.
// "[data-lv=1234]" is here because an unquoted value must be an identifier; the valid table
// reaches the same value through the escape "\\31 234".
TEST(HtmlSelect, InvalidSelectorsAreErrors) {
  const char* bad[] = {"",
                       "   ",
                       "td,",
                       ",td",
                       "td >",
                       "> td",
                       "td >> td",
                       "[attr",
                       "[attr=]",
                       "[a='x]",
                       "[a=\"x",
                       "[a!=b]",
                       "[a=b c]",
                       "[=b]",
                       "td:first-child",
                       "a + b",
                       "a ~ b",
                       "#1234",
                       "..a",
                       "td.",
                       "#",
                       "ns|td",
                       "|td",
                       "td!",
                       "[a='x\ny']",
                       "td, , th",
                       "\\\n",
                       "*[",
                       "-9a",
                       "td)",
                       "[a=1b]",
                       "[data-lv=1234]",
                       "a{}",
                       ".-1"};
  Document doc = Document::Parse(kPage);
  for (const char* s : bad) {
    Result<Selector> sel = Selector::Parse(s);
    EXPECT_FALSE(sel.ok()) << "accepted: " << s;
    if (!sel.ok()) {
      // rfind with start position 0 can only find a match beginning at 0, so comparing with 0 is a
      // starts-with test.
      EXPECT_EQ(sel.error().Message().rfind("invalid selector \"", 0), 0u) << sel.error().Message();
    }
    EXPECT_FALSE(doc.Select(s).ok()) << s;
    EXPECT_FALSE(doc.SelectFirst(s).ok()) << s;
  }
}

// Select on an element looks only below it, but combinators may still use ancestors outside it;
// Matches tests the element itself.
TEST(HtmlSelect, ScopedToDescendants) {
  Document doc = Document::Parse(kPage);
  // The dereference is of the Result; the selector is known to parse, and ASSERT_TRUE then checks
  // that a row was found.
  Node row = *doc.SelectFirst("tr.td1");
  ASSERT_TRUE(row);
  EXPECT_EQ(Labels(*row.Select("td")), "c21 cap2 c23");
  // Ancestors outside the scope still count for combinators, as in querySelectorAll.
  EXPECT_EQ(Labels(*row.Select("table tr td.ver_id")), "c21");
  // The element itself is not part of its own selection.
  EXPECT_EQ(Labels(*row.Select("tr")), "");
  EXPECT_TRUE(row.Matches(*Selector::Parse("#lvs tr.td1")));
  EXPECT_FALSE(row.Matches(*Selector::Parse("tr.td0")));
  // The parentheses dereference the Result first; the null Node it holds converts to false.
  EXPECT_FALSE((*row.SelectFirst("th")));
  // A precompiled selector gives the same answer as its text.
  Selector s = *Selector::Parse("input[type=submit]");
  // Text gives back the selector exactly as it was written, not a normalised form.
  EXPECT_EQ(s.Text(), "input[type=submit]");
  EXPECT_EQ(Labels(row.Select(s)), "in3");
  // The braces build a one-element vector from the Node that SelectFirst returns directly for a
  // compiled selector.
  EXPECT_EQ(Labels({row.SelectFirst(s)}), "in3");
}

// With unclosed divs the parser nests them, giving a tree about two thousand elements deep.
TEST(HtmlSelect, DeepChainsStayFast) {
  // A selector with many descendant combinators over a deep tree must not backtrack
  // exponentially (the test would not finish otherwise).
  std::string html;
  for (int i = 0; i < 2000; ++i) html += "<div>";
  html += "<p>x</p>";
  // "span" followed by thirty " div": the rightmost div has matching ancestors in many
  // combinations, but no span exists, so every attempt fails and the count must be zero.
  std::string sel = "span";
  for (int i = 0; i < 30; ++i) sel += " div";
  Document doc = Document::Parse(html);
  EXPECT_EQ(doc.Select(sel)->size(), 0u);
  // The p has well over seven div ancestors, so this longer chain matches exactly once.
  EXPECT_EQ(doc.Select("div div div div div div div div p")->size(), 1u);
  // Deep trees are also walked without recursion when serialised and copied.
  EXPECT_EQ(Document::Parse(doc.Html()).Html(), doc.Html());
  EXPECT_EQ(doc.Body().Clone().OuterHtml(), doc.Body().OuterHtml());
}

TEST(HtmlNode, AttributesAndNavigation) {
  // The third li is closed by </ul>; the blanks around the comment and the bare "text" stay as
  // text children of ul.
  Document doc = Document::Parse(
      R"(<ul id=l><li>one</li> <!-- c --> <LI Class="b" DATA-X='1' data-x="2">two</LI>text<li>three</ul>)");
  Node ul = *doc.SelectFirst("#l");
  ASSERT_TRUE(ul);
  EXPECT_EQ(ul.TagName(), "ul");
  EXPECT_EQ(ul.Kind(), NodeKind::kElement);
  std::vector<Node> items = ul.ElementChildren();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(ul.Children().size(), 7u);  // li, blank, comment, blank, li, text, li
  EXPECT_EQ(ul.FirstElementChild(), items[0]);
  EXPECT_EQ(items[0].NextElementSibling(), items[1]);
  EXPECT_EQ(items[2].PreviousElementSibling(), items[1]);
  EXPECT_FALSE(items[2].NextElementSibling());
  EXPECT_FALSE(items[0].PreviousElementSibling());
  EXPECT_EQ(items[1].Parent(), ul);
  EXPECT_EQ(items[0].NextSibling().Kind(), NodeKind::kText);
  EXPECT_EQ(items[0].NextSibling().NextSibling().Kind(), NodeKind::kComment);
  EXPECT_EQ(items[0].NextSibling().NextSibling().Data(), " c ");
  // The document node has no parent; the null Node compares equal because equality compares the
  // node pointers, both null here.
  EXPECT_EQ(doc.Parent(), Node());
  EXPECT_EQ(doc.Kind(), NodeKind::kDocument);
  // Without a doctype in the input, the first child of the document is the html element the parser
  // creates.
  EXPECT_EQ(doc.FirstChild().Kind(), NodeKind::kElement);  // no doctype in this page

  // Names are lower-cased by the parser, looked up regardless of case; the first of two
  // equal attributes wins.
  const Node& li = items[1];
  EXPECT_EQ(li.Attr("class"), "b");
  EXPECT_EQ(li.Attr("CLASS"), "b");
  EXPECT_EQ(li.Attr("data-x"), "1");
  EXPECT_TRUE(li.HasAttr("Data-X"));
  EXPECT_FALSE(li.HasAttr("id"));
  EXPECT_EQ(li.Attr("id"), std::nullopt);
  EXPECT_EQ(li.AttrOr("id", "none"), "none");
  EXPECT_EQ(li.AttrOr("id"), "");
  // Names come back lower case and the second DATA-X is dropped, leaving two attributes in source
  // order.
  EXPECT_EQ(li.Attributes(), (std::vector<Attribute>{{"class", "b"}, {"data-x", "1"}}));
  EXPECT_TRUE(li.HasClass("b"));
  // Class names are compared case-sensitively, unlike tag and attribute names.
  EXPECT_FALSE(li.HasClass("B"));
  EXPECT_TRUE(li.Is("LI"));
  EXPECT_FALSE(li.Is("ul"));

  // The null node answers with empty values.
  Node none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.TagName(), "");
  EXPECT_EQ(none.Text(), "");
  EXPECT_EQ(none.Attr("x"), std::nullopt);
  EXPECT_TRUE(none.Children().empty());
  EXPECT_TRUE(none.Select("p")->empty());
  // Remove and Clone on the null node must neither crash nor produce a node.
  none.Remove();
  EXPECT_FALSE(none.Clone());
}

TEST(HtmlNode, DocumentParts) {
  // Head, body and the closing tags are left out on purpose; the parser supplies them.
  Document doc = Document::Parse("<!DOCTYPE html><title>T</title><p>x");
  EXPECT_EQ(doc.FirstChild().Kind(), NodeKind::kDoctype);
  EXPECT_EQ(doc.FirstChild().Data(), "html");
  EXPECT_EQ(doc.DocumentElement().TagName(), "html");
  EXPECT_EQ(doc.Head().TagName(), "head");
  EXPECT_EQ(doc.Body().TagName(), "body");
  EXPECT_EQ(doc.Head().CollapsedText(), "T");

  // An empty input still has the three elements; a frameset page has no body.
  Document empty = Document::Parse("");
  EXPECT_TRUE(empty.Head());
  EXPECT_TRUE(empty.Body());
  EXPECT_EQ(empty.Html(), "<html><head></head><body></body></html>");
  // A frameset page has no body element, so Body gives the null node.
  EXPECT_FALSE(Document::Parse("<frameset><frame src=a></frameset>").Body());
}

TEST(HtmlText, TextContentAndCollapsedText) {
  // The input mixes an &nbsp; entity, a tab, CRLF, a comment, script content, an em-space
  // reference, raw ideographic-space bytes and a zero-width space.
  Document doc = Document::Parse(
      "<body><div id=d>\n  Hallo&nbsp;&nbsp;Welt,\t<b>fett</b><!-- not text -->\r\n"
      "<script>var a = 1;</script>  Ende&#x2003;\xE3\x80\x80x&#x200B;y \n</div><p id=e> \n&nbsp; </p></body>");
  Node d = *doc.SelectFirst("#d");
  // The comment contributes nothing, the script text is included, CRLF arrives as a single LF, and
  // the no-break spaces stay as UTF-8 C2 A0.
  EXPECT_EQ(d.Text(),
            "\n  Hallo\xC2\xA0\xC2\xA0Welt,\tfett\nvar a = 1;  Ende\xE2\x80\x83\xE3\x80\x80x\xE2\x80\x8By \n");
  // No-break spaces, em and ideographic spaces collapse; the zero-width space is not white space.
  EXPECT_EQ(d.CollapsedText(), "Hallo Welt, fett var a = 1; Ende x\xE2\x80\x8By");
  // The #e paragraph holds only a blank, a newline, a no-break space and a blank, so its collapsed
  // text is empty while Text keeps all of them.
  EXPECT_EQ(doc.SelectFirst("#e")->CollapsedText(), "");
  EXPECT_EQ(doc.SelectFirst("#e")->Text(), " \n\xC2\xA0 ");

  struct Case {
    const char* in;
    const char* want;
  };
  // Literals are split after hex escapes so that a following letter is not read as part of the
  // escape ("\xA0a" would be one longer escape).
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"a", "a"},
      {" a  b ", "a b"},
      {"\xC2\xA0"
       "a\xC2\xA0\xC2\xA0"
       "b\xC2\xA0",
       "a b"},
      {"a\r\n\t\fb", "a b"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xAF"
       "c",
       "a b c"},
      {"Prüfung  über\nÄnderungen", "Prüfung über Änderungen"},
      {"bad\xC2 \xFF x", "bad\xC2 \xFF x"},  // invalid UTF-8 is kept, never taken for white space
      {"\xC2", "\xC2"},
  };
  for (const Case& c : cases) EXPECT_EQ(CollapseWhitespace(c.in), c.want) << c.in;
}

// Each input is parsed after a "<body>" prefix, so it lands in body context, and both the first
// serialisation and the serialisation after one reparse are checked.
TEST(HtmlSerialize, BodyInnerHtml) {
  struct Case {
    const char* in;
    // Inner HTML of body, written the way the serialiser quotes attributes and escapes text.
    const char* want;  // inner HTML of body
  };
  const Case cases[] = {
      {"<p class=\"a\">x &amp; y &lt; z &gt; w</p>", "<p class=\"a\">x &amp; y &lt; z &gt; w</p>"},
      {"<p>a<br>b<br/>c</p>", "<p>a<br>b<br>c</p>"},
      {"<img src=x.png alt=\"\"><input type=hidden value='a\"b'><hr>",
       "<img src=\"x.png\" alt=\"\"><input type=\"hidden\" value=\"a&quot;b\"><hr>"},
      {"<a title='x \"y\" &amp; z&nbsp;<>'>t</a>", "<a title=\"x &quot;y&quot; &amp; z&nbsp;<>\">t</a>"},
      {"<p>1&nbsp;000 &#60;tag&#62;</p>", "<p>1&nbsp;000 &lt;tag&gt;</p>"},
      {"<script>if (a < b && c > d) {}</script><style>p > a {}</style>",
       "<script>if (a < b && c > d) {}</script><style>p > a {}</style>"},
      {"<!-- hi --><p>x</p>", "<!-- hi --><p>x</p>"},
      {"<textarea>a &lt; b</textarea>", "<textarea>a &lt; b</textarea>"},
      {"<p>Prüfung – 日本 😀</p>", "<p>Prüfung – 日本 😀</p>"},
      // malformed input is repaired as browsers do
      {"<p>unclosed<div>x", "<p>unclosed</p><div>x</div>"},
      {"<div>a</td>b</div>", "<div>ab</div>"},
      {"<b><i>x</b>y</i>", "<b><i>x</i></b><i>y</i>"},
      {"<table><tr><td>1<td>2</table>", "<table><tbody><tr><td>1</td><td>2</td></tr></tbody></table>"},
      {"<td>cell</td>", "cell"},
      {"<p a=1 a=2 B=3>", "<p a=\"1\" b=\"3\"></p>"},
      {"<ul><li>a<li>b</ul>", "<ul><li>a</li><li>b</li></ul>"},
      {"<p>\xFF</p>", "<p>\xEF\xBF\xBD</p>"},
      {"<svg viewBox=\"0 0 1 1\"><foreignObject><p>x</p></foreignObject></svg>",
       "<svg viewBox=\"0 0 1 1\"><foreignObject><p>x</p></foreignObject></svg>"},
      {"<svg><a xlink:href=\"#x\" xml:lang=de xmlns:xlink=\"http://www.w3.org/1999/xlink\"></a></svg>",
       "<svg><a xlink:href=\"#x\" xml:lang=\"de\" xmlns:xlink=\"http://www.w3.org/1999/xlink\"></a></svg>"},
      {"<template><td>t</td></template>", "<template><td>t</td></template>"},
      {"<custom-el Data-A=1>x</custom-el>", "<custom-el data-a=\"1\">x</custom-el>"},
  };
  for (const Case& c : cases) {
    Document doc = Document::Parse(std::string("<body>") + c.in);
    // Fragments such as "<td>cell</td>" lose their table tags here because the body prefix puts
    // them outside any table.
    EXPECT_EQ(doc.Body().InnerHtml(), c.want) << c.in;
    // Serialising, parsing and serialising again gives the same text.
    EXPECT_EQ(Document::Parse(doc.Html()).Body().InnerHtml(), c.want) << c.in;
  }
}

// Document serialisation includes the doctype, and for the document node OuterHtml equals Html.
TEST(HtmlSerialize, DocumentAndOuterHtml) {
  Document doc = Document::Parse("<!DOCTYPE html><html lang=de><title>T</title><p id=p>x<br></p>");
  EXPECT_EQ(doc.Html(),
            "<!DOCTYPE html><html lang=\"de\"><head><title>T</title></head><body><p id=\"p\">x<br></p></body></html>");
  EXPECT_EQ(doc.OuterHtml(), doc.Html());
  Node p = *doc.SelectFirst("#p");
  EXPECT_EQ(p.OuterHtml(), "<p id=\"p\">x<br></p>");
  EXPECT_EQ(p.InnerHtml(), "x<br>");
  EXPECT_EQ(p.FirstChild().OuterHtml(), "x");
  // A void element has no children, so its inner HTML is empty and its outer HTML is the start tag
  // alone.
  EXPECT_EQ(doc.SelectFirst("br")->InnerHtml(), "");
  EXPECT_EQ(doc.SelectFirst("br")->OuterHtml(), "<br>");

  // The fixture page is a fixed point after one round.
  Document page = Document::Parse(kPage);
  const std::string once = page.Html();
  // One serialise-and-reparse round leaves the fixture unchanged, including the tbody the parser
  // added and the script text, which is written raw and not escaped.
  EXPECT_EQ(Document::Parse(once).Html(), once);
  EXPECT_NE(once.find("<tbody>"), std::string::npos);
  EXPECT_NE(once.find("<script>var cell = \"<td class=capacity>\";</script>"), std::string::npos);
}

TEST(HtmlEdit, RemoveElements) {
  Document doc = Document::Parse(
      "<body><script>a()</script><p>Sie werden <b>zu LPIS</b> weitergeleitet<script>b()</script></p>"
      "<style>p{}</style><noscript>n</noscript><template>t</template></body>");
  // Five removals: the two scripts (one nested in p), style, noscript and template.
  Result<std::size_t> removed = doc.RemoveAll("script, style, template, noscript");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 5u);
  EXPECT_EQ(doc.Body().InnerHtml(), "<p>Sie werden <b>zu LPIS</b> weitergeleitet</p>");
  EXPECT_EQ(doc.Body().CollapsedText(), "Sie werden zu LPIS weitergeleitet");
  // An unsupported pseudo-class makes the text overload fail rather than remove nothing.
  EXPECT_FALSE(doc.RemoveAll("p:hover").ok());

  // Nested matches count once: the inner one leaves with the outer one.
  Document nested = Document::Parse("<div class=x><div class=x><i>a</i></div></div><i>b</i>");
  // Only the outer .x counts; the inner one leaves with it, as the header describes.
  EXPECT_EQ(*nested.RemoveAll(".x"), 1u);
  EXPECT_EQ(nested.Body().InnerHtml(), "<i>b</i>");

  // A removed element stays readable through its handle, and a second removal does nothing.
  Document d2 = Document::Parse("<ul><li id=a>1</li><li id=b>2</li><li id=c>3</li></ul>");
  Node b = *d2.SelectFirst("#b");
  b.Remove();
  // The second Remove on an already detached node must change nothing.
  b.Remove();
  EXPECT_EQ(d2.SelectFirst("ul")->InnerHtml(), "<li id=\"a\">1</li><li id=\"c\">3</li>");
  EXPECT_FALSE(b.Parent());
  EXPECT_EQ(b.OuterHtml(), "<li id=\"b\">2</li>");
  EXPECT_EQ(d2.SelectFirst("#a")->NextElementSibling().Attr("id"), "c");
  // The detached node is no longer below the document, so the search finds the null node.
  EXPECT_FALSE(*d2.SelectFirst("#b"));
  // First and last children, then the document node (which stays).
  d2.SelectFirst("#a")->Remove();
  d2.SelectFirst("#c")->Remove();
  EXPECT_EQ(d2.SelectFirst("ul")->InnerHtml(), "");
  // Removing the document node is ignored, so the document keeps its body afterwards.
  d2.Remove();
  EXPECT_TRUE(d2.Body());
}

TEST(HtmlEdit, ReplaceLineBreaksWithBlanks) {
  Document doc = Document::Parse("<table><tr><td>1234<br>VUE<br/>WiSe&nbsp;2025</td></tr></table>");
  Node td = *doc.SelectFirst("td");
  // br elements have no text, so the lines run together in Text.
  EXPECT_EQ(td.Text(),
            "1234VUEWiSe\xC2\xA0"
            "2025");
  const std::vector<Node> brs = *td.Select("br");
  // Taken by value because ReplaceWithText is not const; the handles in `brs` stay valid while
  // each br is replaced in turn.
  for (Node br : brs) br.ReplaceWithText(" ");
  EXPECT_EQ(td.Text(),
            "1234 VUE WiSe\xC2\xA0"
            "2025");
  // The no-break space collapses to a blank in CollapsedText, yet InnerHtml below still writes it
  // as &nbsp;.
  EXPECT_EQ(td.CollapsedText(), "1234 VUE WiSe 2025");
  EXPECT_EQ(td.InnerHtml(), "1234 VUE WiSe&nbsp;2025");
}

TEST(HtmlEdit, CloneIsIndependent) {
  Document doc = Document::Parse(kPage);
  Node row = *doc.SelectFirst("tr.td0");
  const std::string before = row.OuterHtml();
  Node copy = row.Clone();
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy.Parent());
  // Equality is identity, so a clone never equals its source even though its HTML is the same.
  EXPECT_FALSE(copy == row);
  EXPECT_EQ(copy.OuterHtml(), before);
  EXPECT_TRUE(copy.Matches(*Selector::Parse("tr.td0")));
  // The copy is a tree of its own: ancestors of the original are not there.
  EXPECT_FALSE(copy.Matches(*Selector::Parse("table tr")));
  EXPECT_EQ(Labels(*copy.Select("td")), "c11 cap1 c13");

  // Only the form matches at the top level; its two inputs leave with it, so the count is 1.
  EXPECT_EQ(*copy.RemoveAll("form, input, button, script, style"), 1u);
  const std::vector<Node> brs = *copy.Select("br");
  for (Node br : brs) br.ReplaceWithText(" ");
  EXPECT_EQ(copy.CollapsedText(), "1234 WiSe 2025 3 / 20");
  // Editing the copy left the original row and the document's two forms as they were.
  EXPECT_EQ(row.OuterHtml(), before);
  EXPECT_EQ(doc.Select("form")->size(), 2u);

  // Copies of a text node and of the document work as well, and outlive their source.
  Node text_copy;
  Node doc_copy;
  {
    Document tmp = Document::Parse("<p>x &amp; y</p>");
    text_copy = tmp.SelectFirst("p")->FirstChild().Clone();
    doc_copy = tmp.Clone();
  }
  EXPECT_EQ(text_copy.Kind(), NodeKind::kText);
  EXPECT_EQ(text_copy.OuterHtml(), "x &amp; y");
  EXPECT_EQ(doc_copy.Kind(), NodeKind::kDocument);
  // The document copy has no doctype because the source had none.
  EXPECT_EQ(doc_copy.OuterHtml(), "<html><head></head><body><p>x &amp; y</p></body></html>");
  EXPECT_EQ(Labels(*doc_copy.Select("p")), "p");
}

TEST(HtmlParse, MalformedAndUtf8) {
  // Stray end tags, a cell outside a table, unquoted attributes with odd characters.
  Document doc = Document::Parse(
      "<div class=box waitlist>x</td></tr><td>c</td><span title=a&amp;b&lt>y</span></div></form></html>z");
  EXPECT_EQ(doc.Body().InnerHtml(), "<div class=\"box\" waitlist=\"\">xc<span title=\"a&amp;b<\">y</span></div>z");
  EXPECT_EQ(doc.Select(".box[waitlist]")->size(), 1u);
  EXPECT_EQ(doc.SelectFirst("span")->Attr("title"), "a&b<");

  // Text that merely looks like markup inside attribute values and comments stays text.
  Document d2 = Document::Parse("<p data-x=\"<td class='capacity'>\"><!--<td class=capacity>--></p>");
  EXPECT_TRUE(d2.Select("td")->empty());
  EXPECT_EQ(d2.Select("[data-x*='capacity']")->size(), 1u);

  // A NUL byte in text is dropped.
  EXPECT_EQ(Document::Parse(std::string("<p>a\0b</p>", 11)).Body().InnerHtml(), "<p>ab</p>");

  // UTF-8 in names, values and text; selectors with non-ASCII class names.
  Document d3 = Document::Parse("<p class=\"prüfung größe\" title=\"Übung\">Größe</p>");
  // Class names and an unquoted prefix value in non-ASCII UTF-8 are accepted and matched byte for
  // byte.
  EXPECT_EQ(Labels(*d3.Select(".prüfung.größe[title^=Üb]")), "p");
  EXPECT_EQ(d3.SelectFirst("p")->Text(), "Größe");
}

}  // namespace
}  // namespace tav::html
