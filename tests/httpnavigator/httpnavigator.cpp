/*
 * Acts as a browser over plain HTTP. Exchange sends a request and follows up to six sign-on
 * redirect pages by their meta refresh or first link. It stores a 403, 429 or 503 as a refusal;
 * any other answer becomes the current page under a new document id. LoadPage and SignIn fetch or
 * post within kLoadLimit. SubmitFormByHint rebuilds the current page as a JSON tree, runs the page
 * script against a small DOM in one shared JavaScriptCore machine, maps the clicked element back
 * to its form and sends the fields a browser would. op_mu_ serializes whole operations, while mu_
 * alone guards current_, refusal_, document_id_ and evaluation_, so CurrentPage and ClearRefusal
 * stay usable during an operation.
 */
#include "httpnavigator.h"

#include <jsc/jsc.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/html/html.h"
#include "base/text/text.h"
#include "base/url/url.h"
#include "lpissession/lpissession.h"
#include "pagescripts/pagescripts.h"

namespace tav::httpnavigator {

namespace {

using nlohmann::json;

// The document model the registration script needs, over a tree built from the page:
// querySelectorAll for "tag" and "tag[attr='v']", closest, getAttribute, disabled, value,
// textContent, element navigation, cloneNode, replaceChild, createTextNode, form.action and click.
constexpr std::string_view kDocumentModel = R"JS(
var window=this;window.__reports=[];window.__clicked=-1;
function Node(){}
function Text(data){this.nodeType=3;this.data=data;this.parentNode=null;}
Text.prototype=Object.create(Node.prototype);
Object.defineProperty(Text.prototype,"textContent",{get:function(){return this.data;}});
Text.prototype.cloneNode=function(){return new Text(this.data);};
function Element(){}
Element.prototype=Object.create(Node.prototype);
function HTMLFormElement(){}
HTMLFormElement.prototype=Object.create(Element.prototype);
Object.defineProperty(HTMLFormElement.prototype,"action",{get:function(){return this._action;}});
function Document(){this.nodeType=9;this.childNodes=[];}
Document.prototype=Object.create(Node.prototype);
Object.defineProperty(Node.prototype,"textContent",{get:function(){var s="";for(var i=0;i<this.childNodes.length;i++)s+=this.childNodes[i].textContent;return s;}});
function build(spec,parent){
  if(typeof spec==="string"){var t=new Text(spec);t.parentNode=parent;return t;}
  var e=spec.t==="form"?new HTMLFormElement():new Element();
  e.nodeType=1;e.localName=spec.t;e._attrs=spec.a;e._id=spec.i;e._action=spec.f;e.parentNode=parent;e.childNodes=[];
  for(var k=0;k<spec.c.length;k++)e.childNodes.push(build(spec.c[k],e));
  return e;
}
Element.prototype.getAttribute=function(n){n=String(n).toLowerCase();for(var i=0;i<this._attrs.length;i++)if(this._attrs[i][0]===n)return this._attrs[i][1];return null;};
Element.prototype.hasAttribute=function(n){return this.getAttribute(n)!==null;};
Object.defineProperty(Element.prototype,"disabled",{get:function(){return this.hasAttribute("disabled");}});
Object.defineProperty(Element.prototype,"value",{get:function(){var v=this.getAttribute("value");return v===null?"":v;}});
Object.defineProperty(Element.prototype,"firstElementChild",{get:function(){for(var i=0;i<this.childNodes.length;i++)if(this.childNodes[i].nodeType===1)return this.childNodes[i];return null;}});
Object.defineProperty(Element.prototype,"nextElementSibling",{get:function(){var p=this.parentNode;if(!p)return null;var c=p.childNodes,i=c.indexOf(this);for(i++;i<c.length;i++)if(c[i].nodeType===1)return c[i];return null;}});
function parseSelector(sel){var m=/^([a-zA-Z0-9]+)(?:\[([a-zA-Z-]+)=['"]?([^'"\]]*)['"]?\])?$/.exec(sel);if(!m)throw new Error("unsupported selector "+sel);return {tag:m[1].toLowerCase(),attr:m[2]?m[2].toLowerCase():null,val:m[3]};}
function matches(e,s){if(e.nodeType!==1||e.localName!==s.tag)return false;if(s.attr===null)return true;var v=e.getAttribute(s.attr);if(v===null)return false;return s.attr==="type"?v.toLowerCase()===s.val.toLowerCase():v===s.val;}
function collect(root,s,out){for(var i=0;i<root.childNodes.length;i++){var n=root.childNodes[i];if(n.nodeType!==1)continue;if(matches(n,s))out.push(n);collect(n,s,out);}return out;}
Element.prototype.querySelectorAll=function(sel){return collect(this,parseSelector(sel),[]);};
Document.prototype.querySelectorAll=function(sel){return collect(this,parseSelector(sel),[]);};
Element.prototype.closest=function(sel){var s=parseSelector(sel);for(var e=this;e&&e.nodeType===1;e=e.parentNode)if(matches(e,s))return e;return null;};
Element.prototype.cloneNode=function(deep){var e=Object.create(Object.getPrototypeOf(this));e.nodeType=1;e.localName=this.localName;e._attrs=this._attrs;e._id=-1;e._action=this._action;e.parentNode=null;e.childNodes=[];if(deep)for(var i=0;i<this.childNodes.length;i++){var c=this.childNodes[i].cloneNode(true);c.parentNode=e;e.childNodes.push(c);}return e;};
Element.prototype.replaceChild=function(n,old){var i=this.childNodes.indexOf(old);if(i>=0){this.childNodes[i]=n;n.parentNode=this;old.parentNode=null;}return old;};
Document.prototype.createTextNode=function(s){return new Text(String(s));};
Element.prototype.click=function(){window.__clicked=this._id;};
window.__tavolendaWindowsSubmitFailed=function(d,e,m){window.__reports.push(String(m));};
)JS";

// Parses selector text that is fixed in this file; a parse failure aborts the process instead of
// returning an error.
html::Selector Sel(std::string_view text) {
  auto s = html::Selector::Parse(text);
  if (!s.ok()) std::abort();  // fixed selectors of this file
  return *s;
}

// The form's action as a browser resolves it: the attribute against the page URL, or the page.
std::string ActionOf(const html::Node& form, const url::URL& page) {
  // A missing, empty or unparsable action falls back to the page URL. Otherwise the action
  // resolves against the page: on a page at /a/b?x=1, the action "c" gives /a/c.
  auto action = form.Attr("action");
  if (action && !action->empty()) {
    auto ref = url::Parse(*action);
    if (ref.ok()) return url::Resolve(page, *ref).String();
  }
  return page.String();
}

// The page as a nested JSON tree for the document model; `elements` collects every element in
// document order (its position is the element's id in the model).
json ModelOf(const html::Node& node, const url::URL& page, std::vector<html::Node>* elements) {
  // "t", "a", "i", "f" and "c" are the keys the script's build() reads for tag, attributes, id,
  // form action and children.
  json e;
  e["t"] = std::string(node.TagName());
  json attrs = json::array();
  // Attribute names are lowered here, and the script's getAttribute lowers its argument too, so
  // lookups ignore case.
  for (const auto& a : node.Attributes()) attrs.push_back(json::array({text::Lower(a.name), a.value}));
  e["a"] = std::move(attrs);
  // The id is taken before the children are visited, so ids follow document order: the root is 0
  // and its first element child is 1.
  e["i"] = elements->size();
  elements->push_back(node);
  // Forms carry their resolved action, which HTMLFormElement.action returns inside the script.
  if (node.Is("form")) e["f"] = ActionOf(node, page);
  json children = json::array();
  for (const auto& child : node.Children()) {
    // Only element and text children enter the model; comments and other node kinds are left out.
    if (child.IsElement()) {
      children.push_back(ModelOf(child, page, elements));
    } else if (child.Kind() == html::NodeKind::kText) {
      children.push_back(std::string(child.Data()));
    }
  }
  e["c"] = std::move(children);
  return e;
}

// One JavaScriptCore machine for the process, used by one navigator at a time.
std::mutex& MachineMutex() {
  // RunScript holds this lock for a whole evaluation, so two navigators never use the machine at
  // the same time.
  static std::mutex mu;
  return mu;
}
JSCVirtualMachine* Machine() {
  // Created on first use and kept for the life of the process.
  static JSCVirtualMachine* vm = jsc_virtual_machine_new();
  return vm;
}

// clicked stays -1 when no element was clicked, reports holds the messages passed to the script's
// failure hook, and exception holds a thrown error's message.
struct ScriptOutcome {
  int clicked = -1;
  std::vector<std::string> reports;
  std::string exception;
};

ScriptOutcome RunScript(const std::string& model_json, const std::string& wrapper, std::uint64_t document_id) {
  std::lock_guard<std::mutex> g(MachineMutex());
  // Each run gets a new context on the shared machine, so globals left by one script are not
  // visible to the next.
  JSCContext* ctx = jsc_context_new_with_virtual_machine(Machine());
  ScriptOutcome out;
  std::string code(kDocumentModel);
  code += "var document=new Document();var __root=build(" + model_json + ",document);document.childNodes.push(__root);";
  // The document id is passed as a quoted string, so a 64-bit value keeps every digit, which a
  // JavaScript number cannot do above 2^53.
  code += "window.__tavolendaNativeDocumentID=" + json(std::to_string(document_id)).dump() + ";";
  code += wrapper;
  // The last expression's value is the result of the evaluation, so this JSON string is what comes
  // back from the script.
  code += "\n;JSON.stringify({clicked:window.__clicked,reports:window.__reports});";
  JSCValue* value = jsc_context_evaluate(ctx, code.data(), static_cast<gssize>(code.size()));
  // A thrown exception is checked first; in that case clicked stays -1 and reports stays empty.
  if (JSCException* ex = jsc_context_get_exception(ctx)) {
    out.exception = jsc_exception_get_message(ex);
  } else if (value) {
    char* text = jsc_value_to_string(value);
    // Parsing without exceptions yields a discarded value on bad text, which is_object rejects, so
    // the outcome keeps its defaults.
    json result = json::parse(text ? text : "{}", nullptr, false);
    g_free(text);
    if (result.is_object()) {
      out.clicked = result.value("clicked", -1);
      // The script stores every report through String(m), so each entry is a string.
      for (const auto& r : result["reports"]) out.reports.push_back(r.get<std::string>());
    }
  }
  if (value) g_object_unref(value);
  g_object_unref(ctx);
  return out;
}

// The fields a browser submits for `form` when `clicked` is the activated control.
std::vector<std::pair<std::string, std::string>> FormFields(const html::Node& form, const html::Node& clicked) {
  static const html::Selector kControls = Sel("input, select, textarea, button");
  static const html::Selector kOptions = Sel("option");
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& c : form.Select(kControls)) {
    auto name = c.Attr("name");
    // Controls without a name, with an empty name or marked disabled never submit anything.
    if (!name || name->empty() || c.HasAttr("disabled")) continue;
    if (c.Is("input")) {
      std::string type = text::Lower(c.AttrOr("type", "text"));
      if (type == "submit" || type == "image" || type == "button" || type == "reset") {
        if (c == clicked && type == "submit") fields.emplace_back(*name, c.AttrOr("value"));
        continue;
      }
      if (type == "checkbox" || type == "radio") {
        if (c.HasAttr("checked")) fields.emplace_back(*name, c.AttrOr("value", "on"));
        continue;
      }
      if (type == "file") continue;
      fields.emplace_back(*name, c.AttrOr("value"));
    } else if (c.Is("button")) {
      std::string type = text::Lower(c.AttrOr("type", "submit"));
      if (c == clicked && type == "submit") fields.emplace_back(*name, c.AttrOr("value"));
    } else if (c.Is("select")) {
      // A single select sends its first selected option, or its first option when none is
      // selected; a multiple select sends every selected option and nothing when none is. An
      // option without a value attribute sends its collapsed text.
      auto options = c.Select(kOptions);
      bool any = false;
      for (const auto& o : options) {
        if (!o.HasAttr("selected")) continue;
        fields.emplace_back(*name, o.HasAttr("value") ? o.AttrOr("value") : text::Collapse(o.Text()));
        any = true;
        if (!c.HasAttr("multiple")) break;
      }
      if (!any && !c.HasAttr("multiple") && !options.empty()) {
        const auto& o = options.front();
        fields.emplace_back(*name, o.HasAttr("value") ? o.AttrOr("value") : text::Collapse(o.Text()));
      }
    } else if (c.Is("textarea")) {
      // A textarea sends its text content, not a value attribute.
      fields.emplace_back(*name, c.Text());
    }
  }
  return fields;
}

// The target of a meta refresh ("2;url=...") or, failing that, of the page's first link.
std::optional<std::string> ContinuationOf(const webfetch::Page& page) {
  // Only the first meta element whose http-equiv is refresh is considered: content "2;url=next"
  // gives "next". "url=" is searched in the lowered text, but the target is cut from the original,
  // so its case is kept.
  static const html::Selector kMeta = Sel("meta[http-equiv]");
  static const html::Selector kLinks = Sel("a[href]");
  html::Document doc = html::Document::Parse(page.html);
  std::string target;
  for (const auto& m : doc.Select(kMeta)) {
    if (text::Lower(m.AttrOr("http-equiv")) != "refresh") continue;
    std::string content = m.AttrOr("content");
    auto pos = text::Lower(content).find("url=");
    if (pos != std::string::npos) target = std::string(text::TrimSpace(content.substr(pos + 4)));
    break;
  }
  // If there is no refresh target, the first link with an href is followed instead; the target
  // then resolves against the page's own URL.
  if (target.empty()) {
    if (html::Node a = doc.SelectFirst(kLinks)) target = a.AttrOr("href");
  }
  if (target.empty()) return std::nullopt;
  auto resolved = url::ResolveText(page.url, target);
  if (!resolved.ok()) return std::nullopt;
  return resolved->String();
}

}  // namespace

Result<std::unique_ptr<HttpNavigator>> HttpNavigator::New(Options options) {
  // Only the user agent and the extra CA file are passed on from the options; a client error is
  // returned unchanged.
  http::ClientOptions co;
  co.user_agent = options.user_agent;
  co.extra_ca_file = options.extra_ca_file;
  auto client = http::Client::New(co);
  if (!client.ok()) return client.error();
  return std::unique_ptr<HttpNavigator>(new HttpNavigator(std::move(*client)));
}

HttpNavigator::~HttpNavigator() = default;

Result<webfetch::Page> HttpNavigator::Exchange(const Token& token, http::Request request) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // The current page is dropped before sending, so a failed exchange leaves no page, and a later
    // SubmitFormByHint then reports that no document is shown.
    current_.reset();
  }
  // At most six answers are read; the sixth sign-on redirect page in a row ends the call with the
  // "too many" error.
  for (int hop = 0; hop < 6; ++hop) {
    auto response = client_.Do(token, request);
    if (!response.ok()) {
      // Once the token is done, its own error is returned instead of the transport error.
      if (token.Done()) return token.Err();
      return Errorf("browser navigation failed: %w", response.error());
    }
    int status = response->status;
    // The refusal is stored, and LoadPage and SubmitFormByHint return it without sending anything
    // until a later successful exchange or ClearRefusal clears it.
    if (status == 403 || status == 429 || status == 503) {
      Error refused = webfetch::PortalRefused(status);
      std::lock_guard<std::mutex> g(mu_);
      refusal_ = refused;
      return refused;
    }
    webfetch::Page page{std::move(response->body), response->url};
    if (lpissession::AwaitingRedirect(page.html)) {
      auto next = ContinuationOf(page);
      if (!next) return Errorf("browser navigation failed: %s", "sign-on redirect page without a target");
      // The next hop is always a plain GET, whatever method the original request used.
      request = http::Request::Get(*next);
      continue;
    }
    std::lock_guard<std::mutex> g(mu_);
    refusal_ = Error();
    current_ = page;
    // Each shown page gets a new document id, which the submission script receives.
    ++document_id_;
    return page;
  }
  return Errorf("browser navigation failed: %s", "too many sign-on redirect pages");
}

Result<webfetch::Page> HttpNavigator::LoadPage(const Token& token, const std::string& target) {
  // Held for the whole load, so no other navigation can change the current page in the middle of
  // it.
  std::lock_guard<std::mutex> op(op_mu_);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (refusal_) return refusal_;
  }
  if (token.Done()) return token.Err();
  // The load is bounded by kLoadLimit as well as by the caller's token; release is called once the
  // exchange returns.
  auto [limited, release] = WithTimeout(token, kLoadLimit);
  auto page = Exchange(limited, http::Request::Get(target));
  release();
  return page;
}

Result<webfetch::Page> HttpNavigator::SubmitFormByHint(const Token& token, const webfetch::FormHint& hint) {
  // The course number is checked before any lock is taken or any page is read.
  if (!webfetch::ValidCourseNumber(hint.course_number)) return webfetch::InvalidCourseNumber();
  std::lock_guard<std::mutex> op(op_mu_);
  std::optional<webfetch::Page> current;
  std::uint64_t document_id = 0;
  std::uint64_t evaluation = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (refusal_) return refusal_;
    current = current_;
    document_id = document_id_;
    // The page, its id and a fresh evaluation number are read together under mu_, so they belong
    // to the same shown document.
    evaluation = ++evaluation_;
  }
  if (token.Done()) return token.Err();
  if (!current) return webfetch::FormChanged("form changed before submit: no document is shown");
  auto script = pagescripts::SubmitScript(hint);
  if (!script.ok()) return script.error();
  auto page_url = url::Parse(current->url);
  if (!page_url.ok()) return Errorf("submit failed: %s", page_url.error().Message());

  html::Document doc = html::Document::Parse(current->html);
  std::vector<html::Node> elements;
  json model = ModelOf(doc.DocumentElement(), *page_url, &elements);
  std::optional<std::int64_t> deadline_ms;
  // The token's monotonic deadline becomes wall-clock milliseconds since the epoch. For example,
  // with mono now at 100 s, the deadline at 103 s and wall now at 1000 s, deadline_ms is 1003000.
  if (auto deadline = token.Deadline()) {
    Instant now = token.clock().Now();
    auto wall = now.wall + std::chrono::duration_cast<WallTime::duration>(*deadline - now.mono);
    deadline_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  }
  std::string wrapper = pagescripts::SubmissionWrapper(document_id, evaluation, deadline_ms, *script);
  ScriptOutcome outcome = RunScript(model.dump(), wrapper, document_id);
  if (!outcome.exception.empty()) return Errorf("submit failed: %s", outcome.exception);
  // Only the first report counts; reports that start with the "form changed before submit:" prefix
  // become FormChanged, and any other report becomes a plain submit error.
  if (!outcome.reports.empty()) {
    const std::string& reason = outcome.reports.front();
    if (reason.rfind("form changed before submit:", 0) == 0) return webfetch::FormChanged(reason);
    return Errorf("submit failed: %s", reason);
  }
  // The clicked id must index the elements of this model. A clone made by the script has id -1, so
  // clicking one counts as nothing clicked.
  if (outcome.clicked < 0 || static_cast<size_t>(outcome.clicked) >= elements.size()) {
    return webfetch::FormChanged("form changed before submit: nothing was clicked");
  }
  html::Node control = elements[static_cast<size_t>(outcome.clicked)];
  // The clicked control's form is its nearest form ancestor.
  html::Node form = control.Parent();
  while (form && !form.Is("form")) form = form.Parent();
  if (!form) return webfetch::FormChanged("form changed before submit: the control has no form");

  std::string action = ActionOf(form, *page_url);
  auto fields = FormFields(form, control);
  http::Request request;
  // The method defaults to GET, and only "post" (in any letter case) posts.
  if (text::Lower(form.AttrOr("method", "get")) == "post") {
    request = http::Request::PostForm(action, fields);
    // A registration must reach the portal at most once: on a reused connection that breaks
    // before any answer, the transfer library sends the request again by itself.
    request.fresh_connection = true;
  } else {
    auto target = url::Parse(action);
    if (!target.ok()) return Errorf("submit failed: %s", target.error().Message());
    // For GET, the encoded fields replace the action's query and any fragment is dropped.
    target->has_query = true;
    target->raw_query = http::FormEncode(fields);
    target->has_fragment = false;
    request = http::Request::Get(target->String());
  }
  // The Referer is the page the form came from.
  request.headers.emplace_back("Referer", current->url);
  // Unlike LoadPage and SignIn, the submission adds no kLoadLimit and is bounded only by the
  // caller's token.
  return Exchange(token, std::move(request));
}

std::optional<webfetch::Page> HttpNavigator::CurrentPage() {
  // Takes only mu_, so it can return a copy of the page while another operation holds op_mu_.
  std::lock_guard<std::mutex> g(mu_);
  return current_;
}

void HttpNavigator::ClearRefusal() {
  // Lets loads and submissions go out again after a stored refusal.
  std::lock_guard<std::mutex> g(mu_);
  refusal_ = Error();
}

Result<webfetch::Page> HttpNavigator::SignIn(const Token& token, const std::string& login_url, const std::string& user,
                                             const std::string& password) {
  static const html::Selector kForm = Sel("form");
  // LoadPage takes op_mu_ itself, and a std::mutex cannot be locked twice by the same thread, so
  // SignIn takes op_mu_ only for the POST below.
  auto login = LoadPage(token, login_url);
  if (!login.ok()) return login.error();
  html::Document doc = html::Document::Parse(login->html);
  html::Node form = doc.SelectFirst(kForm);
  if (!form) return Error::New("sign-in: the login page has no form");
  auto page_url = url::Parse(login->url);
  if (!page_url.ok()) return page_url.error();
  std::vector<std::pair<std::string, std::string>> fields;
  // The defaults come with no clicked control, so no submit button's value is sent.
  for (const auto& [name, value] : FormFields(form, html::Node())) {
    fields.emplace_back(name, value);
  }
  static const html::Selector kInputs = Sel("input[name]");
  // Every named password input gets the password, and every named text or email input gets the
  // user. The value replaces all fields of that name, or is appended when there is none, for
  // example for a disabled input that FormFields skipped.
  for (const auto& input : form.Select(kInputs)) {
    std::string type = text::Lower(input.AttrOr("type", "text"));
    std::string name = input.AttrOr("name");
    std::string value;
    if (type == "password") {
      value = password;
    } else if (type == "text" || type == "email") {
      value = user;
    } else {
      continue;
    }
    bool replaced = false;
    for (auto& f : fields) {
      if (f.first == name) {
        f.second = value;
        replaced = true;
      }
    }
    if (!replaced) fields.emplace_back(name, value);
  }
  std::lock_guard<std::mutex> op(op_mu_);
  auto [limited, release] = WithTimeout(token, kLoadLimit);
  // The POST goes to the form's resolved action and is bounded by kLoadLimit like a page load.
  auto page = Exchange(limited, http::Request::PostForm(ActionOf(form, *page_url), fields));
  release();
  return page;
}

}  // namespace tav::httpnavigator
