/*
 * Builds the script texts placed into portal pages: three fixed document-start scripts, and
 * scripts made by putting a function header of JSON literals in front of a fixed body that closes
 * the function. Every inserted value passes through Literal, so it reaches the script as one
 * string, number, boolean or object literal. SubmissionWrapper wraps a SubmitScript text,
 * optionally inside DeadlineGuard, and installs the __tavolendaSubmitFailed that the submit body
 * reports through. The readiness script's __tavolendaNavigationReady sets the
 * __tavolendaNativeDocumentID that the wrapper checks.
 */
#include "pagescripts/pagescripts.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace tav::pagescripts {
namespace {

using nlohmann::json;

// A JSON text that is also a safe script literal: non-ASCII (and so U+2028, U+2029) escaped by
// the writer, then '<', '>' and '&' as \u escapes. Those three can only occur inside strings of
// the writer's output, where the escapes mean the same character.
Result<std::string> Literal(const json& value) {
  std::string text;
  try {
    text = value.dump(-1, ' ', /*ensure_ascii=*/true, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return Error::New("value is not valid UTF-8 text");
  }
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// For values that are valid text by construction (numbers, decimal digits, booleans).
std::string PlainLiteral(const json& value) { return *Literal(value); }

// The scripts address the page through the prototypes' own accessors where a page element could
// shadow a property by its name or id (`document.forms`, `form.action`, ...).

constexpr std::string_view kPrelude = R"JS((function(){
var w=window,k=w.webkit,hs=k&&k.messageHandlers;
if(!hs)return;
["deliverFetchResult","__tavolendaNavigationFailed","__tavolendaPageLoaded","__tavolendaWindowsDocumentReady","__tavolendaWindowsSubmitFailed"].forEach(function(n){
var h=hs[n];
if(!h)return;
w[n]=function(){h.postMessage(Array.prototype.slice.call(arguments));};
});
})();
)JS";

// Captures the document getters and the ready binding at document start, before page scripts can
// replace them. A report is made only once readyState is no longer loading, so a request made
// during loading is dropped and sets no id.
constexpr std::string_view kReadiness = R"JS((function(){
var w=window,d=document,ready=w.__tavolendaWindowsDocumentReady,byType=null,statusOf=null;
var D=Document.prototype,get=function(o,p){return Function.prototype.call.bind(Object.getOwnPropertyDescriptor(o,p).get);};
var readyState=get(D,"readyState"),root=get(D,"documentElement"),outer=get(Element.prototype,"outerHTML");
try{var p=w.performance;if(p&&typeof p.getEntriesByType==="function")byType=p.getEntriesByType.bind(p);}catch(e){}
try{var T=w.PerformanceResourceTiming,g=T&&Object.getOwnPropertyDescriptor(T.prototype,"responseStatus");if(g&&typeof g.get==="function")statusOf=Function.prototype.call.bind(g.get);}catch(e){}
var noop=function(){};
noop.tavolendaNoop=true;
w.__tavolendaPageReady=noop;
w.__tavolendaNavigationReady=function(id){
if(readyState(d)==="loading")return;
id=String(id);
w.__tavolendaNativeDocumentID=id;
var status=0;
try{var e=byType&&byType("navigation")[0];if(e&&statusOf)status=Number(statusOf(e))||0;}catch(x){status=0;}
var r=root(d);
if(typeof ready==="function")ready(id,String(w.location.href),r?outer(r):"",status);
};
})();
)JS";

// `__tavolendaPageReady` is the readiness script's do-nothing function (marked tavolendaNoop)
// whenever that script is present; serialising the document for it would only cost time.
constexpr std::string_view kPageStart = R"JS((function(){
var w=window,d=document;
if(w.top!==w)return;
try{if(typeof w.__tavolendaPageLoaded==="function")w.__tavolendaPageLoaded(String(w.location.href));}catch(e){}
var report=function(){try{var f=w.__tavolendaPageReady;if(typeof f!=="function"||f.tavolendaNoop===true)return;var r=d.documentElement;f(String(w.location.href),r?r.outerHTML:"");}catch(e){}};
if(d.readyState==="complete"||d.readyState==="interactive")report();else d.addEventListener("DOMContentLoaded",report,{once:true});
})();
)JS";

// Inserted after the four values waitlistOnly, targetAction, wantIndex and courseNumber.
constexpr std::string_view kSubmitBody = R"JS(
var w=window,d=document,E=Element.prototype,qsa=E.querySelectorAll,closest=E.closest,getAttr=E.getAttribute;
var actionOf=Object.getOwnPropertyDescriptor(HTMLFormElement.prototype,"action").get;
var report=function(m){var f=w.__tavolendaSubmitFailed;if(typeof f==="function")f(m);};
var labelFits=function(text,waitlist){
var t=String(text==null?"":text).toLowerCase().trim();
if(waitlist)return t==="eintragen";
return t.indexOf("eintragen")<0&&(t.indexOf("anmeld")>=0||t.indexOf("registrier")>=0||t.indexOf("teilnehmen")>=0);
};
var controlOf=function(form,waitlist){
var i,list=qsa.call(form,"input[type='submit']");
for(i=0;i<list.length;i++){if(!list[i].disabled&&labelFits(list[i].value,waitlist))return list[i];}
list=qsa.call(form,"button");
for(i=0;i<list.length;i++){
var b=list[i],type=getAttr.call(b,"type");
if(type!==null&&type.toLowerCase()!=="submit")continue;
if(!b.disabled&&labelFits(b.textContent,waitlist))return b;
}
return null;
};
var courseFits=function(form){
var row=closest.call(form,"tr"),cell=null,c;
if(!row)return false;
for(c=row.firstElementChild;c;c=c.nextElementSibling){if(c.localName==="td"){cell=c;break;}}
if(!cell)return false;
var copy=cell.cloneNode(true),brs=qsa.call(copy,"br");
for(var i=0;i<brs.length;i++)brs[i].parentNode.replaceChild(d.createTextNode(" "),brs[i]);
return copy.textContent.trim().split(/\s+/)[0]===courseNumber;
};
var forms=Document.prototype.querySelectorAll.call(d,"form"),seen=[],count=0,found=[],taken=null;
for(var i=0;i<forms.length;i++){
var form=forms[i],action=String(actionOf.call(form));
seen.push(action);
if(action!==targetAction)continue;
if(courseNumber!==""){count++;if(courseFits(form))found.push(form);}
else if(count===wantIndex){taken=form;break;}
else count++;
}
if(courseNumber!==""&&count>0){
if(found.length!==1){report("form changed before submit: course identity missing or ambiguous");return;}
taken=found[0];
}
if(!taken){report("form changed before submit: form not found: wanted action="+targetAction+" index="+wantIndex+" - page has "+forms.length+" form(s) with actions: ["+seen.join(" | ")+"]");return;}
var control=controlOf(taken,waitlistOnly);
if(!control){
if(controlOf(taken,!waitlistOnly))report("form changed before submit: seat/waitlist control changed");
else report("form changed before submit: no enabled register control found in matched form (action="+targetAction+")");
return;
}
control.click();
})();
)JS";

// Inserted after the values id, method, url, headers and body.
constexpr std::string_view kFetchBody = R"JS(
var w=window,deliver=w.deliverFetchResult,res=null;
var send=function(status,u,b64,hdrs,err){if(typeof deliver==="function")deliver(id,status,u,b64,hdrs,err);};
Promise.resolve().then(function(){
return w.fetch(url,{method:method,headers:headers,body:body,credentials:"include"});
}).then(function(r){res=r;return r.arrayBuffer();}).then(function(buf){
var bytes=new Uint8Array(buf),parts=[],h={};
for(var i=0;i<bytes.length;i+=32768)parts.push(String.fromCharCode.apply(null,bytes.subarray(i,i+32768)));
res.headers.forEach(function(v,k){h[k]=v;});
return [res.status,String(res.url),w.btoa(parts.join("")),JSON.stringify(h)];
}).then(function(a){send(a[0],a[1],a[2],a[3],"");},function(e){send(0,"","","",String(e));});
})();
)JS";

}  // namespace

// Placed before the readiness script at document start; it defines forwarders only for handlers
// that exist.
std::string_view NativeBindingPrelude() { return kPrelude; }

std::string_view ReadinessScript() { return kReadiness; }

std::string_view PageStartScript() { return kPageStart; }

std::string DocumentReadyRequest(std::uint64_t navigation_id) {
  // The id goes in as a JSON string, so 41 becomes "41" and the stored __tavolendaNativeDocumentID
  // is text that the wrapper compares with ===.
  std::string id = PlainLiteral(std::to_string(navigation_id));
  return "if (window.__tavolendaNavigationReady) window.__tavolendaNavigationReady(" + id + ");";
}

std::string DeadlineGuard(std::int64_t deadline_unix_ms, std::string_view submit_script) {
  // The page's Date.now() decides: with a deadline of 1000, a clock of 999 runs the submit script,
  // and a clock of 1000 reports the expiry message instead.
  std::string out = "if(Date.now()<" + PlainLiteral(deadline_unix_ms) + "){\n";
  out += submit_script;
  out +=
      "\n}else if(typeof window.__tavolendaSubmitFailed===\"function\")"
      "window.__tavolendaSubmitFailed(" +
      PlainLiteral(kDeadlineExpired) + ");\n";
  return out;
}

std::string SubmissionWrapper(std::uint64_t document_id, std::uint64_t evaluation,
                              std::optional<std::int64_t> deadline_unix_ms, std::string_view submit_script) {
  std::string doc = PlainLiteral(std::to_string(document_id));
  std::string eval = PlainLiteral(std::to_string(evaluation));
  // A document whose stored id differs, or that never stored one, returns silently: nothing is
  // clicked and nothing is reported.
  std::string out = "(function(){\nvar w=window;\nif(w.__tavolendaNativeDocumentID!==" + doc + ")return;\n";
  out += "var failed=w.__tavolendaWindowsSubmitFailed;\n";
  // Defined before the submit text runs, because the submit body looks it up when it reports; the
  // document id and evaluation are bound here, so every message carries them.
  out += "w.__tavolendaSubmitFailed=function(m){if(typeof failed===\"function\")failed(" + doc + "," + eval +
         ",String(m));};\n";
  if (deadline_unix_ms) {
    out += DeadlineGuard(*deadline_unix_ms, submit_script);
  } else {
    out += submit_script;
  }
  out += "\n})();\n";
  return out;
}

Result<std::string> SubmitScript(const webfetch::FormHint& hint) {
  // Example: action "/reg", index 2, course "", waitlist false gives var
  // waitlistOnly=false,targetAction="/reg",wantIndex=2,courseNumber=""; and kSubmitBody closes the
  // function.
  if (!webfetch::ValidCourseNumber(hint.course_number)) return webfetch::InvalidCourseNumber();
  Result<std::string> action = Literal(hint.action_url);
  if (!action.ok()) return webfetch::FormChanged("action URL is not valid UTF-8 text");
  // The body compares targetAction with each form's resolved action. With a course number, exactly
  // one form with that action must sit in a row whose first cell starts with the number. Otherwise
  // it takes the form at zero-based wantIndex among those with the action: index 1 of the actions
  // [A, B, A] is the third form. A course number with no form of that action leads to the
  // form-not-found report.
  std::string out = "(function(){\nvar waitlistOnly=" + PlainLiteral(hint.waitlist_only);
  out += ",targetAction=" + *action;
  out += ",wantIndex=" + PlainLiteral(hint.index);
  out += ",courseNumber=" + PlainLiteral(hint.course_number) + ";";
  // Control choice: enabled submit inputs by value first, then submit-type buttons by text. The
  // waiting list needs the label "eintragen" exactly; a seat needs no "eintragen" and one of
  // "anmeld", "registrier" or "teilnehmen". If only the other kind of control exists, the reason
  // names a seat/waitlist change.
  out += kSubmitBody;
  return out;
}

Result<std::string> FetchScript(std::string_view request_id, std::string_view method, std::string_view url,
                                const std::map<std::string, std::string>& headers,
                                const std::optional<std::string>& body) {
  // std::map iterates in key order, so the header object's keys follow name order.
  json header_object = json::object();
  for (const auto& [name, value] : headers) header_object[name] = value;
  // The fetch body refers to these five names.
  const std::pair<const char*, json> values[] = {
      {"id", json(request_id)},
      {"method", json(method)},
      {"url", json(url)},
      {"headers", std::move(header_object)},
      {"body", body ? json(*body) : json(nullptr)},
  };
  std::string out = "(function(){\n";
  const char* sep = "var ";
  for (const auto& [name, value] : values) {
    Result<std::string> literal = Literal(value);
    // The error names the field, for example "request body: value is not valid UTF-8 text".
    if (!literal.ok()) return Errorf("request %s: %w", name, literal.error());
    out += sep;
    out += name;
    out += '=';
    out += *literal;
    // The first name gets "var " and later ones a comma, giving var
    // id=...,method=...,url=...,headers=...,body=...;
    sep = ",";
  }
  out += ';';
  // The body starts the fetch inside a promise chain, so a synchronous throw also ends in the
  // error report. It turns the body into base64 in 32768-byte chunks, which limits each
  // fromCharCode call's arguments. It answers either (id, status, final url, base64, headers JSON,
  // "") or (id, 0, "", "", "", error).
  out += kFetchBody;
  return out;
}

}  // namespace tav::pagescripts
