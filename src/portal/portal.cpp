/*
 * Builds the script that places a "back" button into external portal pages shown in the web view.
 * The script is one function expression, and BuildInjectedNavButtonsJS appends a call to it with
 * JSON-encoded arguments. On the application's own pages (scheme "tavolenda:" or host localhost)
 * it removes everything it may have added and answers "own". It answers "nobody" before the
 * document has a body. Otherwise it adds the style, the dock and the button only when their ids
 * are missing, so running it again on the same document adds nothing twice. A click treats login
 * as succeeded only if the page is on the portal origin, has no password field and contains none
 * of the expired-session markers. It then goes to the return URL, tagged with
 * tavolenda_login_success=true on success. Without a return URL it steps back to the first history
 * entry; with a history length of 3 that is go(-2).
 */
#include "portal/portal.h"

#include "base/text/text.h"
#include "lpissession/lpissession.h"

namespace tav::portal {

namespace {

// The script proper: a function of (returnURL, label, portalOrigin, markers), each inserted as
// JSON below. It answers "own", "nobody" or "dock" (for the caller's diagnostics and tests).
constexpr std::string_view kScript = R"JS((function (returnURL, label, portalOrigin, markers) {
  'use strict';
  var DOCK = 'tavolenda-nav-dock', BACK = 'tavolenda-back-btn', CAPTURE = 'tavolenda-capture-btn';
  var STYLE = 'tavolenda-nav-style';
  function removeById(id) {
    var el = document.getElementById(id);
    if (el && el.parentNode) el.parentNode.removeChild(el);
  }
  var loc = window.location;
  if (loc.protocol === 'tavolenda:' || loc.hostname === 'localhost') {
    removeById(BACK); removeById(CAPTURE); removeById(DOCK); removeById(STYLE);
    return 'own';
  }
  if (!document.body) return 'nobody';

  if (!document.getElementById(STYLE)) {
    var css = document.createElement('style');
    css.id = STYLE;
    css.textContent = [
      '#' + DOCK + '{position:fixed;top:16px;left:16px;z-index:2147483647;display:flex;flex-flow:row wrap;',
      'gap:8px;align-items:center;max-width:calc(100vw - 32px);pointer-events:auto;',
      'animation:tavolenda-dock-fade 220ms ease-out both,tavolenda-dock-slide 260ms cubic-bezier(.2,.8,.2,1) both}',
      '@media (max-width:519px){#' + DOCK + '{top:10px;left:10px;max-width:calc(100vw - 20px)}}',
      '@keyframes tavolenda-dock-fade{from{opacity:0}to{opacity:1}}',
      '@keyframes tavolenda-dock-slide{from{transform:translateY(-8px)}to{transform:none}}',
      '#' + BACK + '{all:initial;box-sizing:border-box;display:inline-flex;align-items:center;gap:10px;',
      'min-height:50px;padding:0 22px 0 16px;border-radius:999px;cursor:pointer;',
      'font:600 15px/1.2 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:#1d1d1f;',
      'background:rgba(255,255,255,.86);-webkit-backdrop-filter:blur(14px);backdrop-filter:blur(14px);',
      'border:1px solid rgba(201,162,39,.55);box-shadow:0 6px 22px rgba(0,0,0,.14),inset 0 0 0 1px rgba(255,255,255,.6);',
      'transition:background-color 140ms,box-shadow 140ms,transform 120ms}',
      '#' + BACK + ' svg{width:18px;height:18px;flex:none;color:#a9821a}',
      '#' + BACK + ':hover{background:#fffaf0;box-shadow:0 8px 26px rgba(0,0,0,.18),inset 0 0 0 1px #c9a227}',
      '#' + BACK + ':active{transform:scale(.97)}',
      '#' + BACK + ':focus-visible{outline:3px solid #c9a227;outline-offset:3px}',
      '#' + BACK + ':disabled{opacity:.6;cursor:default}',
      '@media (prefers-contrast:more){#' + BACK + '{background:#fff;color:#000;border:2px solid #000;box-shadow:none}',
      '#' + BACK + ' svg{color:#000}}',
      '@media (prefers-reduced-transparency:reduce){#' + BACK + '{background:#fff;-webkit-backdrop-filter:none;backdrop-filter:none}}',
      '@media (prefers-reduced-motion:reduce){#' + DOCK + '{animation:none}#' + BACK + '{transition:none}',
      '#' + BACK + ':active{transform:none}}'
    ].join('');
    (document.head || document.documentElement).appendChild(css);
  }

  var dock = document.getElementById(DOCK);
  if (!dock) {
    dock = document.createElement('div');
    dock.id = DOCK;
    dock.setAttribute('role', 'group');
    dock.setAttribute('aria-label', 'Tavolenda');
    document.body.appendChild(dock);
  }

  function loginSucceeded() {
    try {
      if (String(loc.origin).toLowerCase() !== String(portalOrigin).toLowerCase()) return false;
      if (document.querySelector('input[type="password" i]')) return false;
      var text = String((document.body && document.body.innerText) || '').toLowerCase();
      var markup = String(document.documentElement ? document.documentElement.outerHTML : '').toLowerCase();
      for (var i = 0; i < markers.length; i++) {
        if (text.indexOf(markers[i]) >= 0 || markup.indexOf(markers[i]) >= 0) return false;
      }
      return true;
    } catch (e) {
      return false;
    }
  }

  function withSuccess(url) {
    var hash = '', at = url.indexOf('#');
    if (at >= 0) { hash = url.slice(at); url = url.slice(0, at); }
    return url + (url.indexOf('?') >= 0 ? '&' : '?') + 'tavolenda_login_success=true' + hash;
  }

  if (!document.getElementById(BACK)) {
    var button = document.createElement('button');
    button.id = BACK;
    button.type = 'button';
    button.setAttribute('aria-label', label);
    button.title = label;
    var ns = 'http://www.w3.org/2000/svg';
    var icon = document.createElementNS(ns, 'svg');
    icon.setAttribute('viewBox', '0 0 24 24');
    icon.setAttribute('aria-hidden', 'true');
    var arrow = document.createElementNS(ns, 'path');
    arrow.setAttribute('d', 'M15 5l-7 7 7 7');
    arrow.setAttribute('fill', 'none');
    arrow.setAttribute('stroke', 'currentColor');
    arrow.setAttribute('stroke-width', '2.4');
    arrow.setAttribute('stroke-linecap', 'round');
    arrow.setAttribute('stroke-linejoin', 'round');
    icon.appendChild(arrow);
    var text = document.createElement('span');
    text.textContent = label;
    button.appendChild(icon);
    button.appendChild(text);
    button.addEventListener('click', function (event) {
      event.preventDefault();
      event.stopPropagation();
      if (button.disabled) return;
      var ok = loginSucceeded();
      button.disabled = true;
      if (returnURL) {
        loc.href = ok ? withSuccess(returnURL) : returnURL;
      } else if (history.length > 1) {
        history.go(-(history.length - 1));
      }
    });
    dock.appendChild(button);
  }
  removeById(CAPTURE);
  return 'dock';
}))JS";

}  // namespace

// Picks the button's text; `sign_in` chooses between returning to sign-in and returning to the
// app.
std::string NavButtonLabel(std::string_view language, bool sign_in) {
  // The comparison uses the trimmed, lowercased language, so " EN " gives English. "en-US"
  // lowercases to "en-us", which is not "en", so it falls through to German, as do empty and
  // unknown values.
  if (text::Lower(text::TrimSpace(language)) == "en") return sign_in ? "Back to sign in" : "Back to app";
  return sign_in ? "Zurück zur Anmeldung" : "Zurück zur App";
}

// The three strings become the first three arguments of the script's function. The fourth, the
// markers, comes from lpissession::ExpiredMarkers(). An empty `return_url` makes a click step back
// through history instead of navigating.
std::string BuildInjectedNavButtonsJS(const std::string& return_url, const std::string& label,
                                      const std::string& portal_origin) {
  // JSON texts are JavaScript literals; invalid UTF-8 is replaced rather than refused.
  auto literal = [](const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  // Appending "(args);" immediately invokes the function expression that kScript holds, so
  // evaluating the result yields "own", "nobody" or "dock". The script lowercases the page text
  // and markup but not the markers, so only lowercase markers can ever match.
  return std::string(kScript) + "(" + literal(return_url) + ", " + literal(label) + ", " + literal(portal_origin) +
         ", " + literal(lpissession::ExpiredMarkers()) + ");";
}

}  // namespace tav::portal
