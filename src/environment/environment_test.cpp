/*
 * Tests the environment module against the embedded configuration and against configuration text
 * written inline. The inline text exercises decoding, origin validation and name matching without
 * depending on the shipped profiles. Front-end checks pass in-memory file lists in place of the
 * embedded front end. Location tests pass a map-backed EnvReader in place of the process
 * environment, so every expected path follows only from the variables listed. The last group
 * parses the embedded configuration directly with nlohmann::json to check the shape of members the
 * Profile struct never decodes, such as `telemetry`.
 */
#include "environment/environment.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tav::environment {
namespace {

// On a failed lookup this records a non-fatal failure and returns an empty Profile, so the test
// goes on and later comparisons fail with readable values instead of dereferencing an error
// result.
Profile MustLookup(std::string_view name) {
  Result<Profile> p = Lookup(name);
  EXPECT_TRUE(p.ok()) << name << ": " << p.error().Message();
  return p.ok() ? *p : Profile{};
}

// The map is moved into the lambda, so the reader stays valid after the caller's map is gone. A
// name missing from the map reads as "", which EnvReader treats as unset.
EnvReader FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::string {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// If BuildProfile could not load the build's own profile, it would print the error and end the
// process. MustLookup runs first, so a broken configuration is reported as a test failure.
TEST(EnvironmentTest, BuildConstants) {
  EXPECT_EQ(AppVersion(), "0.3.9");
  EXPECT_TRUE(BuildEnvironment() == "production" || BuildEnvironment() == "staging") << BuildEnvironment();
  Profile p = MustLookup(BuildEnvironment());
  EXPECT_EQ(p.name, BuildEnvironment());
  EXPECT_EQ(BuildProfile(), p);
}

TEST(EnvironmentTest, LooksUpBothProfiles) {
  Profile prod = MustLookup("production");
  EXPECT_EQ(prod.name, "production");
  EXPECT_EQ(prod.app_name, "Tavolenda");
  EXPECT_EQ(prod.data_directory, "Tavolenda");
  EXPECT_EQ(prod.executable, "tavolenda-app");
  EXPECT_EQ(prod.sentry_environment, "production");
  Profile staging = MustLookup("staging");
  EXPECT_EQ(staging.name, "staging");
  EXPECT_EQ(staging.app_name, "Tavolenda Staging");
  EXPECT_EQ(staging.data_directory, "Tavolenda Staging");
  EXPECT_EQ(staging.executable, "tavolenda-staging");
  EXPECT_EQ(staging.sentry_environment, "test");
  EXPECT_EQ(staging.bundle_id, prod.bundle_id + ".staging");
  EXPECT_EQ(prod.lpis_origin, "https://lpis.wu.ac.at");
  EXPECT_EQ(staging.sign_on_origin, "http://127.0.0.1:18481");
  // rfind with start position 0 only matches at the front, so this is a prefix test on the
  // production sign-on origin.
  EXPECT_EQ(prod.sign_on_origin.rfind("https://", 0), 0u);
  // The update server and key: the vendor's in production; the loopback double and this build
  // tree's test key in staging.
  EXPECT_EQ(prod.update_host, "updates.tavolenda.app");
  EXPECT_EQ(staging.update_host, "127.0.0.1:18470");
  EXPECT_EQ(staging.update_public_key, BuildTestUpdatePublicKey());
  EXPECT_NE(staging.update_public_key, prod.update_public_key);
  // This is the shape of 32 bytes in standard base64: 44 characters with one "=". 32 bytes are 256
  // bits, which fill 42 characters of 6 bits and leave 4 bits for the 43rd. That character's two
  // low bits must be zero, which allows only the 16 characters listed.
  const RE2 key32("[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=");
  for (const Profile& p : {prod, staging}) EXPECT_TRUE(RE2::FullMatch(p.update_public_key, key32)) << p.name;
  // LookupIn over the raw embedded text leaves staging's key empty, so the test key seen above
  // comes from Lookup alone.
  EXPECT_EQ(LookupIn(EmbeddedConfig(), "staging")->update_public_key, "");
  // Every member is filled from the configuration.
  for (const Profile& p : {prod, staging}) {
    // Only the members every profile must carry are listed. sign_on_origin and update_host may
    // legitimately be empty.
    for (const std::string* v : {&p.supabase_ref, &p.supabase_url, &p.supabase_key, &p.site_origin, &p.app_origin,
                                 &p.bundle_id, &p.maintenance_url, &p.lpis_origin}) {
      EXPECT_FALSE(v->empty()) << p.name;
    }
  }
}

TEST(EnvironmentTest, UnknownNames) {
  // Matching is exact on the top-level key. Case, a trailing space and "" all fail, and so does
  // "telemetry", which is a member inside a profile, not a profile key.
  for (const char* name : {"Production", "qa", "", "telemetry", "staging "}) {
    Result<Profile> p = Lookup(name);
    ASSERT_FALSE(p.ok()) << name;
    EXPECT_EQ(p.error().Message(), "unknown Tavolenda environment " + Quote(name));
  }
}

TEST(EnvironmentTest, DecodesEveryMemberFromItsKey) {
  // The "telemetry" and "extra" members are not part of Profile and must be ignored, not rejected.
  // The data folder's key in this text is "dataDirectory".
  const char* config = R"({
    "qa": {
      "name": "qa", "maintenanceUrl": "m", "supabaseRef": "r", "supabaseUrl": "u", "supabaseKey": "k",
      "siteOrigin": "s", "appOrigin": "a", "appName": "n", "dataDirectory": "d", "bundleId": "b",
      "executable": "e", "sentryEnvironment": "se", "lpisOrigin": "https://portal.example:8443",
      "telemetry": {"posthogEnabled": true}, "extra": 1
    },
    "renamed": {"name": "other", "lpisOrigin": "https://portal.example"}
  })";
  Result<Profile> p = LookupIn(config, "qa");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // The aggregate initializer fills members in declaration order up to lpis_origin.
  // sign_on_origin, update_host and update_public_key stay "", which shows that absent optional
  // keys decode to empty. "qa" is not "staging", so no test key is added.
  Profile want{"qa", "r", "u", "k", "s", "a", "n", "d", "b", "e", "se", "m", "https://portal.example:8443"};
  EXPECT_EQ(*p, want);

  // A member whose name differs from its key is not found, under either name.
  for (const char* name : {"renamed", "other"}) {
    Result<Profile> r = LookupIn(config, name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "unknown Tavolenda environment " + Quote(name));
  }
}

TEST(EnvironmentTest, DecodingErrorsAreReturned) {
  struct Case {
    const char* config;
    const char* message;
  };
  // The whole configuration is decoded before "qa" is picked. A broken "zz" therefore fails the
  // "qa" lookup. Only per-profile errors carry the environment "<key>" prefix; parse and top-level
  // errors come through bare.
  const std::vector<Case> cases = {
      {"{",
       "parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; "
       "expected string literal"},
      {"[]", "cannot decode a JSON array into the environment configuration"},
      {R"({"qa": {"name": 7}})", "environment \"qa\": cannot decode a JSON number into the text member \"name\""},
      // A bad member elsewhere in the configuration fails every lookup.
      {R"({"qa": {"name": "qa", "lpisOrigin": "https://p.example"}, "zz": []})",
       "environment \"zz\": cannot decode a JSON array into a profile"},
      {R"({"qa": {"name": "qa", "lpisOrigin": "https://p.example"}, "zz": {"name": "zz"}})",
       "environment \"zz\": missing text member \"lpisOrigin\""},
  };
  for (const Case& c : cases) {
    Result<Profile> p = LookupIn(c.config, "qa");
    ASSERT_FALSE(p.ok()) << c.config;
    EXPECT_EQ(p.error().Message(), c.message);
  }
}

// The portal origin is required: without it every portal URL would be relative ("/").
TEST(EnvironmentTest, PortalOriginIsRequiredAndAnOrigin) {
  // Each case builds a one-profile configuration around a single lpisOrigin value and expects
  // either acceptance or one exact message.
  struct Case {
    const char* member;   // the "lpisOrigin" member as JSON text; empty: absent
    const char* message;  // empty: accepted
  };
  // Accepted: a host alone, or a host with a port, including a bracketed IPv6 literal. Rejected:
  // an absent, null or empty value (all treated as missing), a trailing "/" (counted as a path),
  // userinfo, a query, a fragment, another scheme, or an uppercase scheme (the scheme check is
  // case-sensitive).
  const std::vector<Case> cases = {
      {R"("https://lpis.example")", ""},
      {R"("http://127.0.0.1:18480")", ""},
      {R"("http://[::1]:8080")", ""},
      {"", "missing text member \"lpisOrigin\""},
      {"null", "missing text member \"lpisOrigin\""},
      {R"("")", "missing text member \"lpisOrigin\""},
      {"7", "cannot decode a JSON number into the text member \"lpisOrigin\""},
      {R"("https://lpis.example/")",
       "lpisOrigin \"https://lpis.example/\" is not an http or https origin without a path"},
      {R"("https://lpis.example/ws")",
       "lpisOrigin \"https://lpis.example/ws\" is not an http or https origin without a path"},
      {R"("lpis.example")", "lpisOrigin \"lpis.example\" is not an http or https origin without a path"},
      {R"("ftp://lpis.example")", "lpisOrigin \"ftp://lpis.example\" is not an http or https origin without a path"},
      {R"("https://")", "lpisOrigin \"https://\" is not an http or https origin without a path"},
      {R"("https://u@lpis.example")",
       "lpisOrigin \"https://u@lpis.example\" is not an http or https origin without a path"},
      {R"("https://lpis.example?x=1")",
       "lpisOrigin \"https://lpis.example?x=1\" is not an http or https origin without a path"},
      {R"("https://lpis.example#top")",
       "lpisOrigin \"https://lpis.example#top\" is not an http or https origin without a path"},
      {R"("HTTPS://lpis.example")",
       "lpisOrigin \"HTTPS://lpis.example\" is not an http or https origin without a path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    std::string config = R"({"qa": {"name": "qa")";
    // An empty `member` leaves the key out entirely, which is how the absent case differs from
    // null and "".
    if (*c.member != '\0') config += std::string(R"(, "lpisOrigin": )") + c.member;
    config += "}}";
    Result<Profile> p = LookupIn(config, "qa");
    if (*c.message == '\0') {
      ASSERT_TRUE(p.ok()) << p.error().Message();
      // The accepted text is stored as written, with no normalization: the port and brackets
      // survive, as a comparison against the decoded JSON string shows.
      EXPECT_EQ(nlohmann::json::parse(c.member).get<std::string>(), p->lpis_origin);
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().Message(), std::string("environment \"qa\": ") + c.message);
    }
  }
}

TEST(EnvironmentTest, DerivedNames) {
  Profile prod = MustLookup("production");
  Profile staging = MustLookup("staging");
  // IsProduction compares the name exactly, so "Production" takes every staging-style derived name
  // even with production's other values.
  Profile upper = prod;
  upper.name = "Production";

  EXPECT_EQ(prod.AuthKeyPrefix(), "sb-" + prod.supabase_ref + "-auth-token");
  EXPECT_EQ(staging.AuthKeyPrefix(), "sb-" + staging.supabase_ref + "-auth-token");

  EXPECT_EQ(prod.TempName("tavolenda-webview-auth"), "tavolenda-webview-auth");
  EXPECT_EQ(staging.TempName("tavolenda-webview-auth"), "tavolenda-webview-auth-staging");
  EXPECT_EQ(upper.TempName("dump.html"), "dump.html-staging");

  EXPECT_EQ(prod.RemoteKeyPrefix(), "tavolenda-remote-");
  EXPECT_EQ(staging.RemoteKeyPrefix(), "tavolenda-staging-remote-");
  EXPECT_EQ(upper.RemoteKeyPrefix(), "tavolenda-staging-remote-");

  EXPECT_EQ(prod.KeychainService(), prod.bundle_id + ".auth.signed.v1");
  // Staging's service carries ".staging" from its bundle id, which is production's bundle id plus
  // ".staging".
  EXPECT_EQ(staging.KeychainService(), prod.bundle_id + ".staging.auth.signed.v1");
}

// ---- Front-end build environment ------------------------------------------------------------

struct FrontendFiles {
  // The JSON text that becomes the build file's contents.
  std::string body;
  std::vector<embed::File> files;
  // The index.html entry sits next to the build file, so the checker has to pick the file by its
  // logical path among several. `path` defaults to the path the checker expects; one test passes
  // the source-tree path instead.
  explicit FrontendFiles(std::string json, std::string path = std::string(kFrontendEnvironmentFile))
      : body(std::move(json)), path_(std::move(path)) {
    files.push_back(embed::File{"index.html", "<!doctype html>"});
    files.push_back(embed::File{path_, body});
  }
  // Each test keeps its FrontendFiles in scope for the whole VerifyEmbeddedEnvironment call that
  // receives this list.
  embed::Files Span() const { return files; }

 private:
  std::string path_;
};

TEST(VerifyEmbeddedEnvironmentTest, MatchingBuilds) {
  for (const char* env : {"production", "staging"}) {
    // "commit" and "calendarEnabled" sit beside "environment" and must not affect the result; only
    // "environment" is compared.
    FrontendFiles fe(std::string(R"({"environment":")") + env + R"(","commit":"abc1234","calendarEnabled":true})");
    Error err = VerifyEmbeddedEnvironment(env, fe.Span());
    EXPECT_FALSE(err) << err.Message();
  }
  // The one-argument overload uses the build's own environment name, so the file written here
  // names BuildEnvironment().
  FrontendFiles own(R"({"environment":")" + std::string(BuildEnvironment()) + R"("})");
  EXPECT_FALSE(VerifyEmbeddedEnvironment(own.Span()));
}

TEST(VerifyEmbeddedEnvironmentTest, Failures) {
  struct Case {
    std::string native;
    std::string body;  // empty: no build file
    std::string message;
  };
  // A file without "environment" decodes to "" and fails at the comparison, not at decoding. A
  // native name with no profile ("qa") returns the lookup error unchanged, even though the file
  // matches. The missing-file message names "frontend/dist/environment.json".
  const std::vector<Case> cases = {
      {"production", R"({"environment":"staging","commit":"abc","calendarEnabled":false})",
       R"(frontend environment "staging" differs from native environment "production")"},
      {"staging", R"({"environment":"production"})",
       R"(frontend environment "production" differs from native environment "staging")"},
      {"production", R"({"environment":"Production"})",
       R"(frontend environment "Production" differs from native environment "production")"},
      {"production", R"({"commit":"abc"})", R"(frontend environment "" differs from native environment "production")"},
      {"production", "", "read frontend build environment: open frontend/dist/environment.json: file does not exist"},
      {"production", R"({"environment":)",
       "decode frontend build environment: parse error at line 1, column 16: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"production", R"({"environment":1})",
       "decode frontend build environment: cannot decode a JSON number into the text member \"environment\""},
      {"production", R"(["production"])",
       "decode frontend build environment: cannot decode a JSON array into the build file"},
      {"qa", R"({"environment":"qa"})", R"(unknown Tavolenda environment "qa")"},
  };
  for (const Case& c : cases) {
    std::vector<embed::File> files{embed::File{"index.html", "<!doctype html>"}};
    // An empty body means no build file is added, leaving only index.html in the list.
    if (!c.body.empty()) files.push_back(embed::File{kFrontendEnvironmentFile, c.body});
    Error err = VerifyEmbeddedEnvironment(c.native, files);
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err.Message(), c.message);
  }
}

TEST(VerifyEmbeddedEnvironmentTest, ReadsThePathInsideTheDistFolder) {
  // The front end's dist folder is embedded as a folder: the build file's logical path is
  // "environment.json", not the source path.
  FrontendFiles wrong_path(R"({"environment":"production"})", "frontend/dist/environment.json");
  // A file stored under its source path is not found under the logical name, so the read step
  // fails.
  Error err = VerifyEmbeddedEnvironment("production", wrong_path.Span());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("read frontend build environment: ")) << err.Message();
}

// ---- Per-user locations ---------------------------------------------------------------------

TEST(LocationsTest, EveryLocationUnderSetAndUnsetVariables) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> vars;
    const char* config;   // user configuration directory
    const char* cache;    // user cache directory
    const char* temp;     // temporary directory
    const char* webview;  // folder that holds the web views' data folder
  };
  // When XDG_RUNTIME_DIR is unusable, the web view folder follows the cache directory, which in
  // turn may fall back to $HOME/.cache. Empty and relative values behave exactly like unset ones;
  // HOME is absolute in every case.
  const std::vector<Case> cases = {
      {"XDG and TMPDIR set",
       {{"HOME", "/home/u"},
        {"XDG_CONFIG_HOME", "/x/conf"},
        {"XDG_CACHE_HOME", "/x/cache"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"},
        {"TMPDIR", "/x/tmp"}},
       "/x/conf",
       "/x/cache",
       "/x/tmp",
       "/run/user/1000"},
      {"no runtime directory",
       {{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "/x/cache"}},
       "/home/u/.config",
       "/x/cache",
       "/tmp",
       "/x/cache"},
      {"only HOME", {{"HOME", "/home/u"}}, "/home/u/.config", "/home/u/.cache", "/tmp", "/home/u/.cache"},
      {"empty variables count as unset",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}, {"XDG_CACHE_HOME", ""}, {"XDG_RUNTIME_DIR", ""}, {"TMPDIR", ""}},
       "/home/u/.config",
       "/home/u/.cache",
       "/tmp",
       "/home/u/.cache"},
      {"relative values are ignored",
       {{"HOME", "/home/u"},
        {"XDG_CONFIG_HOME", "conf"},
        {"XDG_CACHE_HOME", "./cache"},
        {"XDG_RUNTIME_DIR", "run"},
        {"TMPDIR", "tmp"}},
       "/home/u/.config",
       "/home/u/.cache",
       "/tmp",
       "/home/u/.cache"},
  };
  // Every case runs for both profiles. Only names built with TempName gain "-staging", while
  // DataDir-based paths differ through data_directory instead.
  for (const char* name : {"production", "staging"}) {
    Profile p = MustLookup(name);
    const std::string data = p.data_directory;
    const std::string suffix = p.name == "production" ? "" : "-staging";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      EnvReader env = FakeEnv(c.vars);
      const std::string conf = std::string(c.config) + "/" + data;
      EXPECT_EQ(UserConfigDir(env).value(), c.config);
      EXPECT_EQ(UserCacheDir(env).value(), c.cache);
      EXPECT_EQ(TempDir(env), c.temp);
      EXPECT_EQ(DataDir(p, env).value(), conf);
      EXPECT_EQ(SecureAuthFile(p, env).value(), conf + "/secure-auth.bin");
      EXPECT_EQ(PendingAccountCleanupFile(p, env).value(), conf + "/pending-account-cleanup");
      EXPECT_EQ(RunsDir(p, env).value(), conf + "/runs");
      EXPECT_EQ(UpdateGateDir(p, env).value(), conf);
      // Downloaded updates live under the cache directory, not the configuration directory, even
      // though they use the same data_directory name.
      EXPECT_EQ(UpdatesDir(p, env).value(), std::string(c.cache) + "/" + data + "/updates");
      // Never under the temporary directory, which every user shares.
      EXPECT_EQ(WebViewDataDir(p, env).value(), std::string(c.webview) + "/tavolenda-webview-auth" + suffix);
      // Beside the web views' data folder, never under the shared temporary directory.
      EXPECT_EQ(CookieCopyFile(p, env).value(), std::string(c.webview) + "/tavolenda-cookies-copy" + suffix + ".db");
      // TempName appends to the whole file name, so staging gets "enroll-attempt-1.html-staging",
      // with the suffix after the extension.
      EXPECT_EQ(DebugDumpFile(p, "enroll-attempt-1.html", env).value(),
                std::string(c.temp) + "/enroll-attempt-1.html" + suffix);
    }
  }
}

TEST(LocationsTest, NoHomeAndNoXdg) {
  Profile p = MustLookup("production");
  // An empty environment and a relative HOME must give the same errors: a relative HOME counts as
  // unset.
  for (const auto& vars : std::vector<std::map<std::string, std::string>>{{}, {{"HOME", "relative/home"}}}) {
    EnvReader env = FakeEnv(vars);
    Result<std::filesystem::path> conf = SecureAuthFile(p, env);
    ASSERT_FALSE(conf.ok());
    EXPECT_EQ(conf.error().Message(), "neither $XDG_CONFIG_HOME nor $HOME is set to an absolute path");
    Result<std::filesystem::path> cache = UpdatesDir(p, env);
    ASSERT_FALSE(cache.ok());
    EXPECT_EQ(cache.error().Message(), "neither $XDG_CACHE_HOME nor $HOME is set to an absolute path");
    // The web views' data folder has no shared place to fall back to.
    Result<std::filesystem::path> webview = WebViewDataDir(p, env);
    ASSERT_FALSE(webview.ok());
    EXPECT_EQ(webview.error().Message(),
              "neither $XDG_RUNTIME_DIR, $XDG_CACHE_HOME nor $HOME is set to an absolute path");
    // A runtime directory alone is enough for it.
    EnvReader runtime = FakeEnv({{"XDG_RUNTIME_DIR", "/run/user/7"}});
    // In production, with no suffix, a runtime directory alone is enough, even without HOME or
    // XDG_CACHE_HOME.
    EXPECT_EQ(WebViewDataDir(p, runtime).value(), "/run/user/7/tavolenda-webview-auth");
  }
}

TEST(LocationsTest, NamesThatWouldLeaveTheirFolder) {
  EnvReader env = FakeEnv({{"HOME", "/home/u"}});
  Profile p = MustLookup("staging");
  // Each of these is rejected before any path is formed: empty, "." and "..", any name containing
  // "/", and an absolute name.
  for (const char* name : {"", ".", "..", "../escape", "a/b", "/abs"}) {
    Result<std::filesystem::path> r = DebugDumpFile(p, name, env);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().Message(), "invalid debug dump file name " + Quote(name));
  }
  Profile bad = p;
  // data_directory is validated as well, both for configuration-based paths (RunsDir) and
  // cache-based ones (UpdatesDir).
  bad.data_directory = "../elsewhere";
  Result<std::filesystem::path> r = RunsDir(bad, env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid data directory name \"../elsewhere\"");
  EXPECT_FALSE(UpdatesDir(bad, env).ok());
}

// ---- The embedded configuration itself -------------------------------------------------------

TEST(ConfigurationTest, ProfilesHaveTheRequiredForms) {
  // The embedded configuration is parsed here with nlohmann::json rather than LookupIn, so
  // front-end-only members can be checked too. Exactly two top-level profiles are allowed.
  const nlohmann::json config = nlohmann::json::parse(EmbeddedConfig());
  ASSERT_TRUE(config.is_object());
  ASSERT_EQ(config.size(), 2u);
  ASSERT_TRUE(config.contains("production") && config.contains("staging"));

  const RE2 ref("[a-z]{20}");
  const RE2 dsn(R"(https?://[0-9a-f]{32}@[A-Za-z0-9.-]+(:[0-9]+)?/[0-9]+)");
  const RE2 url(R"(https?://[A-Za-z0-9.-]+(:[0-9]+)?(/[^\s]*)?)");
  const RE2 origin(R"(https?://[A-Za-z0-9.-]+(:[0-9]+)?)");
  const RE2 loopback(R"(https?://(.*@)?127\.0\.0\.1(:[0-9]+)?(/.*)?)");

  struct Want {
    const char* key;
    const char* app_name;
    const char* executable;
    const char* sentry;
    bool shared_test_project;
  };
  // Expected fixed values per profile. shared_test_project is the expected
  // posthogSharedTestProject flag.
  for (const Want& w : {Want{"production", "Tavolenda", "tavolenda-app", "production", false},
                        Want{"staging", "Tavolenda Staging", "tavolenda-staging", "test", true}}) {
    SCOPED_TRACE(w.key);
    const nlohmann::json& p = config.at(w.key);
    EXPECT_EQ(p.at("name"), w.key);
    EXPECT_TRUE(RE2::FullMatch(p.at("supabaseRef").get<std::string>(), ref));
    EXPECT_EQ(p.at("supabaseKey").get<std::string>().size(), 46u);
    EXPECT_EQ(p.at("appName"), w.app_name);
    // The data folder name equals the display name in both profiles.
    EXPECT_EQ(p.at("dataDirectory"), w.app_name);
    EXPECT_EQ(p.at("executable"), w.executable);
    EXPECT_EQ(p.at("sentryEnvironment"), w.sentry);
    for (const char* k : {"maintenanceUrl", "supabaseUrl"}) {
      EXPECT_TRUE(RE2::FullMatch(p.at(k).get<std::string>(), url)) << k;
    }
    for (const char* k : {"siteOrigin", "appOrigin", "lpisOrigin"}) {
      EXPECT_TRUE(RE2::FullMatch(p.at(k).get<std::string>(), origin)) << k;
    }

    const nlohmann::json& t = p.at("telemetry");
    EXPECT_EQ(t.at("posthogPublicKey").get<std::string>().size(), 48u);
    EXPECT_EQ(t.at("posthogSharedTestProject"), w.shared_test_project);
    // posthogEnabled is present and true only in production. Staging must leave the member out
    // entirely, not set it to false.
    if (std::string(w.key) == "production") {
      EXPECT_EQ(t.at("posthogEnabled"), true);
    } else {
      EXPECT_FALSE(t.contains("posthogEnabled"));
    }
    for (const char* k : {"desktopHeatmapsEnabled", "desktopReplayEnabled", "websiteReplayEnabled"}) {
      EXPECT_EQ(t.at(k), true) << k;
    }
    for (const char* k : {"sentryDesktopDsn", "sentryWebsiteDsn", "sentryNativeDsn", "sentryEdgeDsn"}) {
      EXPECT_TRUE(RE2::FullMatch(t.at(k).get<std::string>(), dsn)) << k << ": " << t.at(k);
    }

    // Staging talks only to the loopback test doubles.
    if (std::string(w.key) == "staging") {
      // Staging's service URLs and every DSN must point at 127.0.0.1. Production's URLs must all
      // use https.
      for (const char* k : {"maintenanceUrl", "supabaseUrl", "siteOrigin", "appOrigin", "lpisOrigin"}) {
        EXPECT_TRUE(RE2::FullMatch(p.at(k).get<std::string>(), loopback)) << k;
      }
      for (const char* k : {"sentryDesktopDsn", "sentryWebsiteDsn", "sentryNativeDsn", "sentryEdgeDsn"}) {
        EXPECT_TRUE(RE2::FullMatch(t.at(k).get<std::string>(), loopback)) << k;
      }
    } else {
      for (const char* k : {"maintenanceUrl", "supabaseUrl", "siteOrigin", "appOrigin", "lpisOrigin"}) {
        EXPECT_TRUE(p.at(k).get<std::string>().starts_with("https://")) << k;
      }
    }
  }
  // Checked on the raw text too, since Lookup's result alone would not show that both keys are
  // present in the file.
  EXPECT_EQ(config.at("staging").at("bundleId").get<std::string>(),
            config.at("production").at("bundleId").get<std::string>() + ".staging");
}

// The sign-on origin is optional; when given it is an origin like the portal's.
TEST(EnvironmentTest, SignOnOriginIsOptionalButAnOrigin) {
  // The base text is left open, so each lookup appends its own optional member and the closing
  // braces.
  const std::string base = R"({"qa": {"name": "qa", "lpisOrigin": "https://p.example")";
  EXPECT_EQ(LookupIn(base + "}}", "qa").value().sign_on_origin, "");
  EXPECT_EQ(LookupIn(base + R"(, "signOnOrigin": "https://login.p.example"}})", "qa").value().sign_on_origin,
            "https://login.p.example");
  // A sign-on origin with a path fails with the same message form as lpisOrigin, prefixed by the
  // profile key.
  auto bad = LookupIn(base + R"(, "signOnOrigin": "https://login.p.example/idp"}})", "qa");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "environment \"qa\": signOnOrigin \"https://login.p.example/idp\" is not an http or https origin "
            "without a path");
}

}  // namespace
}  // namespace tav::environment
