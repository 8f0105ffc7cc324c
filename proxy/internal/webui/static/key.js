// Every page of a signed-in browser: the sign-in cookie opens a page only
// with its page key, which the page is given once and keeps in this
// origin's storage, out of reach of the other servers the browser sends
// the cookie to. The page's own links and forms carry the key.
(function () {
  "use strict";
  var name = "quorvalent_key_" + location.port;
  var key = window.__QV_KEY__ || "";
  try {
    if (key) {
      localStorage.setItem(name, key);
    } else {
      key = localStorage.getItem(name) || "";
    }
  } catch (e) {
    // Storage refused: the page still works with the key it was given.
  }
  window.__QV_KEY__ = key;
  if (!key) return;

  function ownPath(u) {
    return typeof u === "string" && u.charAt(0) === "/" && u.charAt(1) !== "/";
  }
  function withKey(u) {
    var hash = "";
    var at = u.indexOf("#");
    if (at >= 0) {
      hash = u.slice(at);
      u = u.slice(0, at);
    }
    return u + (u.indexOf("?") >= 0 ? "&" : "?") + "k=" + encodeURIComponent(key) + hash;
  }

  document.addEventListener("DOMContentLoaded", function () {
    var links = document.querySelectorAll("a[href]");
    for (var i = 0; i < links.length; ++i) {
      var href = links[i].getAttribute("href");
      if (ownPath(href)) links[i].setAttribute("href", withKey(href));
    }
    var forms = document.querySelectorAll("form");
    for (var j = 0; j < forms.length; ++j) {
      var action = forms[j].getAttribute("action") || location.pathname;
      if (ownPath(action)) forms[j].setAttribute("action", withKey(action));
    }
  });
})();
