/*
 * Tests URL parsing into components and its failures, reference resolution against the RFC 3986
 * example base, and the escape helpers.
 */
#include "base/url/url.h"

#include <gtest/gtest.h>

namespace tav::url {
namespace {

TEST(UrlTest, ParseComponents) {
  // The scheme and host are mixed-case. Only the scheme is lower-cased; the host is kept as
  // written, and the query's escape stays undecoded.
  auto u = Parse("HTTPS://user:pw@LPIS.Example.AT:8443/kdcs/bach/123/SP?a=1&b=%20#top");
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->has_user);
  EXPECT_EQ(u->host, "LPIS.Example.AT");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->raw_path, "/kdcs/bach/123/SP");
  EXPECT_EQ(u->raw_query, "a=1&b=%20");
  EXPECT_EQ(u->fragment, "top");
  auto v6 = Parse("http://[::1]:80/x");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->HostPort(), "[::1]:80");
  auto opaque = Parse("javascript:void(0)");
  ASSERT_TRUE(opaque.ok());
  EXPECT_EQ(opaque->scheme, "javascript");
  EXPECT_EQ(opaque->opaque, "void(0)");
  // Escapes stay in raw_path, and Path() decodes them, including the escaped slash.
  auto esc = Parse("/a%2Fb/c%C3%A4");
  ASSERT_TRUE(esc.ok());
  EXPECT_EQ(esc->raw_path, "/a%2Fb/c%C3%A4");
  EXPECT_EQ(esc->Path(), "/a/b/c\xc3\xa4");
}

TEST(UrlTest, ParseErrors) {
  for (const char* bad :
       {"http://host:8x/", "/a%zz", "/a%2", "a:b/c?x\x01", "http://[::1/", "http://ho st/", ":nothing", "1ab:c"}) {
    EXPECT_FALSE(Parse(bad).ok()) << bad;
  }
  // An empty text and a bare fragment are both valid relative references.
  EXPECT_TRUE(Parse("").ok());
  EXPECT_TRUE(Parse("#frag").ok());
}

TEST(UrlTest, ResolveRfc3986Examples) {
  auto base = Parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  struct Case {
    const char* ref;
    const char* want;
  };
  // Pairs of reference and expected result against the base above. An absolute reference and an
  // upper-case scheme with dot segments are added to the standard cases.
  const Case cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"./../g", "http://a/b/g"},
      {"g/../h", "http://a/b/c/h"},
      {"https://x/y", "https://x/y"},
      {"HTTP://a/b/../c", "http://a/c"},
  };
  for (const auto& c : cases) {
    auto ref = Parse(c.ref);
    ASSERT_TRUE(ref.ok()) << c.ref;
    EXPECT_EQ(Resolve(*base, *ref).String(), c.want) << c.ref;
  }
  auto r = ResolveText("https://lpis.example/kdcs/bach/1/SP", "DLVO?SPP=12");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->String(), "https://lpis.example/kdcs/bach/1/DLVO?SPP=12");
  // A base with an authority and no path resolves as if its path were "/".
  auto root = ResolveText("https://lpis.example", "SP");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->String(), "https://lpis.example/SP");
}

TEST(UrlTest, EscapeHelpers) {
  EXPECT_EQ(QueryEscape("a b&c=ä"), "a+b%26c%3D%C3%A4");
  EXPECT_FALSE(Unescape("%g1").ok());
  EXPECT_EQ(*Unescape("%41b"), "Ab");
}

}  // namespace
}  // namespace tav::url
