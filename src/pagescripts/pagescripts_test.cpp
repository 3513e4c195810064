// The builders' texts are run in JavaScriptCore against small stand-ins for the page objects they
// touch, so that hostile values are seen arriving intact at the far side of the script.
#include "pagescripts/pagescripts.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tav::pagescripts {
namespace {

using nlohmann::json;

class Js {
 public:
  Js() : ctx_(jsc_context_new_with_virtual_machine(Machine())) {}
  ~Js() { g_object_unref(ctx_); }
  Js(const Js&) = delete;
  Js& operator=(const Js&) = delete;

  // Evaluates `code`; a thrown exception fails the test. Returns the result as text.
  std::string Eval(std::string_view code) {
    // The length is passed explicitly, so a NUL byte inside a value (such as the nine-byte hostile
    // value) reaches the engine instead of ending the text early.
    JSCValue* value = jsc_context_evaluate(ctx_, code.data(), static_cast<gssize>(code.size()));
    std::string out;
    // The exception is cleared after it is reported, so the next Eval on the same context does not
    // see it again.
    if (JSCException* ex = jsc_context_get_exception(ctx_)) {
      ADD_FAILURE() << "script threw: " << jsc_exception_get_message(ex) << "\n" << code;
      jsc_context_clear_exception(ctx_);
    } else if (value) {
      // jsc_value_to_string hands back a newly allocated string, which g_free releases once it has
      // been copied into `out`.
      char* text = jsc_value_to_string(value);
      out = text ? text : "";
      g_free(text);
    }
    // The value is released whether the script threw or not.
    if (value) g_object_unref(value);
    return out;
  }

  // One machine for every context, kept for the life of the process: tearing a machine down
  // runs a libstdc++ inline that this binary's sanitizer-instrumented copy checks against type
  // information the library does not export, which fails falsely under UBSan.
  static JSCVirtualMachine* Machine() {
    // A function-local static is created once and never released, so every Js in the process
    // shares this machine.
    static JSCVirtualMachine* machine = jsc_virtual_machine_new();
    return machine;
  }

  // Needs kStubPage to have run first, since that script creates window.__log. Going through
  // JSON.stringify turns the nested JS arrays into a json value that compares element by element.
  json Log() { return json::parse(Eval("JSON.stringify(window.__log)")); }

  // Uses a fresh context and only parses `code` as a script, without running it. `message` is
  // written only when the check produces an exception.
  static bool SyntaxOK(std::string_view code, std::string* message) {
    Js js;
    JSCException* ex = nullptr;
    JSCCheckSyntaxResult r = jsc_context_check_syntax(js.ctx_, code.data(), static_cast<gssize>(code.size()),
                                                      JSC_CHECK_SYNTAX_MODE_SCRIPT, "check.js", 1, &ex);
    if (ex) {
      *message = jsc_exception_get_message(ex);
      g_object_unref(ex);
    }
    return r == JSC_CHECK_SYNTAX_RESULT_SUCCESS;
  }

 private:
  JSCContext* ctx_;
};

// Stand-ins for the page objects the scripts use; every native call is logged in __log.
constexpr std::string_view kStubPage = R"JS(
var window=this;window.__log=[];window.__forms=[];
function Element(){}
Element.prototype.querySelectorAll=function(sel){return (this._q&&this._q[sel])||[];};
Element.prototype.closest=function(){return null;};
Element.prototype.getAttribute=function(){return null;};
function Document(){}
Document.prototype.querySelectorAll=function(){return window.__forms;};
function HTMLFormElement(){}
HTMLFormElement.prototype=Object.create(Element.prototype);
Object.defineProperty(HTMLFormElement.prototype,"action",{get:function(){return this._action;}});
var document=new Document();
var record=function(tag){return function(){window.__log.push([tag].concat(Array.prototype.slice.call(arguments)));};};
window.__tavolendaWindowsSubmitFailed=record("failed");
window.deliverFetchResult=record("deliver");
window.fetch=function(u,init){window.__log.push(["fetch",u,init.method,init.headers,init.body,init.credentials]);return Promise.reject(new Error("offline"));};
var makeForm=function(action,label){var f=new HTMLFormElement();f._action=action;
f._q={"input[type='submit']":[{value:label,disabled:false,click:function(){window.__log.push(["click",action]);}}],"button":[]};return f;};
)JS";

// Each value stresses one kind of quoting: quotes and template syntax, backslashes, a script close
// tag, line breaks, raw separator characters, a string-breakout payload, multi-byte text, NUL and
// control bytes, and an HTML comment. The two adjacent literals starting "Gr" join into one value,
// so the list holds ten entries.
const std::vector<std::string>& HostileValues() {
  static const std::vector<std::string> kValues = {
      "plain",
      "a\"b'c`d${e}",
      "back\\slash\\",
      "</script><script>window.__log.push(['pwned'])</script>",
      "line\nbreak\r\nend",
      "sep\xE2\x80\xA8line\xE2\x80\xA9para",
      "\");window.__log.push([\"pwned\"]);(\"",
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC \xF0\x9F\x98\x80",
      std::string("nul\0ctl\x01\x1f", 9),
      "<!-- -->&amp;",
  };
  return kValues;
}

// What a script text must never contain, whatever the values.
void ExpectInert(const std::string& script) {
  // The search runs on a lowercased copy so that "</SCRIPT" or "<!--" in any letter case is found
  // too.
  std::string lower = script;
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values, which the high UTF-8 bytes would give.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lower.find("</script"), std::string::npos) << script;
  EXPECT_EQ(lower.find("<!--"), std::string::npos) << script;
  // The separator bytes have no case, so they are searched for in the original text.
  EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos) << script;
  EXPECT_EQ(script.find("\xE2\x80\xA9"), std::string::npos) << script;
  // Escaped properly, the payload reads pwned\"]);(\" in the script, which does not contain this
  // text; a raw match means a quote was left unescaped.
  EXPECT_EQ(script.find("pwned\"]);("), std::string::npos) << script;
  std::string message;
  // The text must also parse as a script.
  EXPECT_TRUE(Js::SyntaxOK(script, &message)) << message << "\n" << script;
}

// Turns `v` into a JSON string literal for pasting into JS source, e.g. a"b becomes "a\"b".
std::string Lit(const std::string& v) { return json(v).dump(); }

TEST(PageScripts, FixedScriptsAreValid) {
  // These three scripts take no input, so they are only checked for syntax.
  for (std::string_view s : {NativeBindingPrelude(), ReadinessScript(), PageStartScript()}) {
    std::string message;
    EXPECT_TRUE(Js::SyntaxOK(s, &message)) << message << "\n" << s;
  }
}

TEST(PageScripts, DocumentReadyRequestText) {
  EXPECT_EQ(DocumentReadyRequest(0),
            "if (window.__tavolendaNavigationReady) window.__tavolendaNavigationReady(\"0\");");
  EXPECT_EQ(DocumentReadyRequest(42),
            "if (window.__tavolendaNavigationReady) window.__tavolendaNavigationReady(\"42\");");
  // The id travels as a quoted decimal string, so even the largest uint64 keeps all twenty digits,
  // which a JS number could not hold exactly.
  EXPECT_EQ(DocumentReadyRequest(std::numeric_limits<std::uint64_t>::max()),
            "if (window.__tavolendaNavigationReady) window.__tavolendaNavigationReady(\"18446744073709551615\");");
}

TEST(PageScripts, FetchScriptCarriesHostileValuesIntact) {
  for (const std::string& v : HostileValues()) {
    SCOPED_TRACE(json(v).dump());
    // The same hostile value is used as the request id, in the URL, as a header value, as a header
    // name and as the body.
    Result<std::string> script = FetchScript(v, "POST", "https://lpis.test/x?q=" + v, {{"X-Test", v}, {v, "k"}}, v);
    ASSERT_TRUE(script.ok()) << script.error().Message();
    ExpectInert(*script);
    Js js;
    js.Eval(kStubPage);
    js.Eval(*script);
    // The stub's fetch logs its arguments and then rejects. The script then calls
    // deliverFetchResult with the id, status 0, three empty strings and the rejection text "Error:
    // offline".
    json want = json::array(
        {json::array({"fetch", "https://lpis.test/x?q=" + v, "POST", {{"X-Test", v}, {v, "k"}}, v, "include"}),
         json::array({"deliver", v, 0, "", "", "", "Error: offline"})});
    EXPECT_EQ(js.Log(), want);
  }
}

TEST(PageScripts, FetchScriptWithoutHeadersOrBody) {
  Result<std::string> script = FetchScript("r1", "GET", "/x", {}, std::nullopt);
  ASSERT_TRUE(script.ok());
  Js js;
  js.Eval(kStubPage);
  js.Eval(*script);
  // Missing headers arrive as an empty object and a missing body as null, and credentials are
  // still "include".
  EXPECT_EQ(js.Log()[0], json::array({"fetch", "/x", "GET", json::object(), nullptr, "include"}));
}

TEST(PageScripts, FetchScriptRejectsInvalidUTF8) {
  // One case has a bad byte in the URL and the other a malformed two-byte sequence in the body.
  // Either one makes the builder fail.
  for (const auto& [url, body] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"https://lpis.test/\xFF", std::nullopt}, {"https://lpis.test/", std::string("\xC3\x28")}}) {
    Result<std::string> script = FetchScript("r", "GET", url, {}, body);
    EXPECT_FALSE(script.ok());
  }
}

TEST(PageScripts, SubmitScriptCarriesHostileActionIntact) {
  for (const std::string& v : HostileValues()) {
    SCOPED_TRACE(json(v).dump());
    webfetch::FormHint hint{.action_url = v, .index = 0, .course_number = "", .waitlist_only = false};
    Result<std::string> script = SubmitScript(hint);
    ASSERT_TRUE(script.ok()) << script.error().Message();
    ExpectInert(*script);

    Js js;  // the form with exactly this action is clicked
    js.Eval(kStubPage);
    // The wanted form comes second, so a match on the first form alone would click the wrong one.
    js.Eval("window.__forms=[makeForm(\"other\",\"Anmelden\"),makeForm(" + Lit(v) + ",\"Anmelden\")];");
    // The page has not reported a document id yet, so this call must log nothing.
    js.Eval(SubmissionWrapper(3, 4, std::nullopt, *script));  // not this document: nothing
    js.Eval("window.__tavolendaNativeDocumentID=\"3\";");
    js.Eval(SubmissionWrapper(3, 4, std::nullopt, *script));
    // Only the second wrapper call runs the script, and it clicks exactly once.
    EXPECT_EQ(js.Log(), json::array({json::array({"click", v})}));

    Js other;  // no such form: the report quotes the action and lists what the page has
    other.Eval(kStubPage);
    other.Eval("window.__forms=[makeForm(\"https://a/1\",\"Anmelden\"),makeForm(\"https://a/2\",\"x\")];");
    other.Eval("window.__tavolendaNativeDocumentID=\"3\";");
    other.Eval(SubmissionWrapper(3, 4, std::nullopt, *script));
    // The report names the wanted action and index, then lists each action on the page, separated
    // by " | ".
    std::string msg = "form changed before submit: form not found: wanted action=" + v +
                      " index=0 - page has 2 form(s) with actions: [https://a/1 | https://a/2]";
    EXPECT_EQ(other.Log(), json::array({json::array({"failed", "3", "4", msg})}));
  }
}

TEST(PageScripts, SubmitScriptInsertsHintValues) {
  webfetch::FormHint hint{
      .action_url = "https://lpis.test/a", .index = 7, .course_number = "1234", .waitlist_only = true};
  Result<std::string> script = SubmitScript(hint);
  ASSERT_TRUE(script.ok());
  // The hint values appear in the script text as one run of JS assignments, with strings quoted.
  EXPECT_NE(script->find("waitlistOnly=true,targetAction=\"https://lpis.test/a\",wantIndex=7,courseNumber=\"1234\";"),
            std::string::npos);
}

TEST(PageScripts, SubmitScriptRejectsBadHints) {
  // Each of these course numbers must be refused with the same ErrFormChanged message.
  for (const char* course : {"12345", "123a", "123", " 1234", "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4"}) {
    Result<std::string> script = SubmitScript(
        {.action_url = "https://lpis.test/a", .index = 0, .course_number = course, .waitlist_only = false});
    ASSERT_FALSE(script.ok()) << course;
    EXPECT_TRUE(script.error().Is(webfetch::ErrFormChanged()));
    EXPECT_EQ(script.error().Message(), "live registration form changed before click: invalid course number");
  }
  Result<std::string> script =
      SubmitScript({.action_url = "https://lpis.test/\xFF", .index = 0, .course_number = "", .waitlist_only = false});
  ASSERT_FALSE(script.ok());
  EXPECT_TRUE(script.error().Is(webfetch::ErrFormChanged()));
}

TEST(PageScripts, SubmissionWrapperGuards) {
  // Milliseconds since the epoch, the same unit as the deadlines below.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string inner = "window.__log.push([\"ran\"]);";
  // The inner script reports its own failure. The wrapper passes it on with the document id "7"
  // and evaluation id 9.
  const std::string fails = "window.__tavolendaSubmitFailed(\"why \\\"not\\\"\");";
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    const char* page_id;  // JS expression for __tavolendaNativeDocumentID
    std::uint64_t doc;
    std::optional<std::int64_t> deadline;
    std::string script;
    json want;
  };
  const Case cases[] = {
      {"same document, no deadline", "\"7\"", 7, std::nullopt, inner, json::array({json::array({"ran"})})},
      {"older document", "\"8\"", 7, std::nullopt, inner, json::array()},
      {"no document reported", "undefined", 7, std::nullopt, inner, json::array()},
      {"id compared as text", "7", 7, std::nullopt, inner, json::array()},
      {"largest id", "\"18446744073709551615\"", big, std::nullopt, inner, json::array({json::array({"ran"})})},
      {"deadline ahead", "\"7\"", 7, now + 600000, inner, json::array({json::array({"ran"})})},
      {"deadline one millisecond ago", "\"7\"", 7, now - 1, inner,
       json::array({json::array({"failed", "7", "9", "submission deadline expired"})})},
      {"deadline passed, other document", "\"6\"", 7, now - 1, inner, json::array()},
      {"failure reported with document and evaluation", "\"7\"", 7, std::nullopt, fails,
       json::array({json::array({"failed", "7", "9", "why \"not\""})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses evaluation id 9, which appears as the third field of each "failed" entry.
    std::string script = SubmissionWrapper(c.doc, 9, c.deadline, c.script);
    ExpectInert(script);
    Js js;
    js.Eval(kStubPage);
    js.Eval(std::string("window.__tavolendaNativeDocumentID=") + c.page_id + ";");
    js.Eval(script);
    EXPECT_EQ(js.Log(), c.want);
  }
}

TEST(PageScripts, DeadlineGuardAlone) {
  Js js;
  js.Eval(kStubPage);
  js.Eval("window.__tavolendaSubmitFailed=function(m){window.__log.push([m]);};");
  // A deadline of 0 is long past, so only the failure message is logged.
  js.Eval(DeadlineGuard(0, "window.__log.push([\"ran\"]);"));
  // 2^52 ms is far in the future and still exactly representable as a JS number, so the script
  // runs.
  js.Eval(DeadlineGuard(std::int64_t{1} << 52, "window.__log.push([\"ran\"]);"));
  EXPECT_EQ(js.Log(), json::array({json::array({"submission deadline expired"}), json::array({"ran"})}));
}

}  // namespace
}  // namespace tav::pagescripts
