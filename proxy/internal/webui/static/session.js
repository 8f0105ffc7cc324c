// Live session page: follows the session's feed and fills the page's fields.
// Every lookup tolerates a missing element, so the idle page (which has none
// of them) can run the same script.
(function () {
  "use strict";
  var token = window.__QV_TOKEN__ || "";
  var session = window.__QV_SESSION__ || "";
  if (!session) return;

  var MIN_DELAY = 1000;
  var MAX_DELAY = 5000;
  var MAX_SAFETY_ITEMS = 50;
  var delay = MIN_DELAY;

  function byId(id) { return document.getElementById(id); }

  function setText(id, value) {
    var el = byId(id);
    if (el) el.textContent = value;
  }

  function orDash(v) {
    return (v === undefined || v === null || v === "") ? "—" : String(v);
  }

  // A page signed in by its cookie adds the page key to its addresses (the
  // cookie opens nothing without it); one handed the token (an older page)
  // adds the token.
  var key = window.__QV_KEY__ || "";
  function withToken(url) {
    if (key) url += (url.indexOf("?") >= 0 ? "&" : "?") + "k=" + encodeURIComponent(key);
    if (!token) return url;
    return url + (url.indexOf("?") >= 0 ? "&" : "?") + "t=" + encodeURIComponent(token);
  }

  var shot = byId("shot");
  var placeholder = byId("shot-placeholder");
  if (shot) {
    shot.addEventListener("load", function () {
      shot.hidden = false;
      if (placeholder) placeholder.hidden = true;
    });
    // The shot may have been evicted between its frame and the fetch.
    shot.addEventListener("error", function () {
      shot.hidden = true;
      shot.removeAttribute("src");
      if (placeholder) placeholder.hidden = false;
    });
  }

  // The frame's link comes from what the agent recorded; only web addresses
  // become links, so a "javascript:" one can never run in this page's origin
  // (which holds the token).
  function isWebURL(u) {
    try {
      var p = new URL(u, location.href).protocol;
      return p === "http:" || p === "https:";
    } catch (e) {
      return false;
    }
  }

  function onAction(m) {
    setText("f-step", orDash(m.step));
    setText("f-action", orDash(m.action_type));
    setText("f-element", orDash(m.element_label));
    setText("f-expected", orDash(m.expected));
    setText("f-actual", orDash(m.actual));
    setText("f-bug", m.bug_detected === true ? "yes" : "no");
    var frame = byId("f-frame");
    if (!frame) return;
    frame.textContent = "";
    if (m.screenshot_after_url && !isWebURL(m.screenshot_after_url)) {
      frame.textContent = String(m.screenshot_after_url);
    } else if (m.screenshot_after_url) {
      var a = document.createElement("a");
      a.href = m.screenshot_after_url;
      a.target = "_blank";
      a.rel = "noopener noreferrer";
      a.textContent = "open";
      frame.appendChild(a);
    } else {
      frame.textContent = "—";
    }
  }

  // The host the agent went to (the decision's target host is where it was
  // allowed to go, which says nothing about this event).
  function visitedHost(u) {
    try {
      return new URL(u).host;
    } catch (e) {
      return "";
    }
  }

  function safetyLabel(m) {
    if (m.type === "guardrail") return "sensitive area \"" + (m.pattern || "") + "\"";
    if (m.reason === "scheme") return "disallowed scheme";
    return "host \"" + visitedHost(m.url || "") + "\"";
  }

  // An RFC 3339 time in the viewer's zone, with the zone written out:
  // "2026-12-16 23:10:22 UTC+01:00" ("... UTC" in UTC itself), the way the
  // server writes the times of its pages; "" when unreadable.
  function localTime(ts) {
    var d = new Date(ts);
    if (!ts || isNaN(d.getTime())) return "";
    function two(n) { return (n < 10 ? "0" : "") + n; }
    var off = -d.getTimezoneOffset();
    var zone = "UTC";
    if (off !== 0) {
      var a = Math.abs(off);
      zone += (off < 0 ? "-" : "+") + two(Math.floor(a / 60)) + ":" + two(a % 60);
    }
    return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " +
        two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds()) + " " + zone;
  }

  // Items are kept most recent first by the decision's own time (then by
  // its number), whatever order the frames arrive in; a frame seen before
  // (a snapshot after a reconnect, a tick after the snapshot) is not added
  // twice.
  function safetyOrder(m) {
    var t = new Date(m.ts).getTime();
    // A decision without a readable time counts from when it arrived.
    return [m.ts && !isNaN(t) ? t : Date.now(), typeof m.seq === "number" ? m.seq : 0];
  }

  function newer(a, b) {
    return a[0] !== b[0] ? a[0] > b[0] : a[1] > b[1];
  }

  function onSafety(m, raw) {
    var list = byId("safety");
    if (!list) return;
    var i;
    for (i = 0; i < list.children.length; i++) {
      if (list.children[i].qvFrame === raw) return;
    }
    var empty = list.querySelector(".empty");
    if (empty) empty.remove();
    var li = document.createElement("li");
    li.className = m.blocked ? "blocked" : "warned";
    li.qvFrame = raw;
    li.qvOrder = safetyOrder(m);
    var when = localTime(m.ts);
    if (when) {
      var t = document.createElement("time");
      t.dateTime = String(m.ts);
      t.textContent = when;
      li.appendChild(t);
      li.appendChild(document.createTextNode(" "));
    }
    li.appendChild(document.createTextNode((m.blocked ? "BLOCKED" : "WARNED") + " — " +
        (m.tool || "") + " → " + (m.url || "") + " (" + safetyLabel(m) + ")"));
    var before = null;
    for (i = 0; i < list.children.length; i++) {
      var o = list.children[i].qvOrder;
      // Before the first item that is not newer: of two at the same time,
      // the later arrival goes on top.
      if (!o || !newer(o, li.qvOrder)) {
        before = list.children[i];
        break;
      }
    }
    list.insertBefore(li, before);
    while (list.children.length > MAX_SAFETY_ITEMS) list.removeChild(list.lastChild);
  }

  // What the reader is told about the feed. Anything but "live" marks the
  // fields as possibly out of date and offers a reload, which fetches the
  // current state (or, after a restart with a new token, says how to sign
  // in again).
  var restarted = false;
  function setConn(state, text) {
    var el = byId("conn");
    if (el) {
      el.setAttribute("data-state", state);
      el.textContent = text;
    }
    var reload = byId("conn-reload");
    if (reload) reload.hidden = state === "live" || state === "connecting";
    var live = byId("live");
    if (live) live.className = state === "live" ? "live" : "live stale";
  }
  var reloadButton = byId("conn-reload");
  if (reloadButton) {
    reloadButton.addEventListener("click", function () { location.reload(); });
  }

  function onMessage(ev) {
    var m;
    try { m = JSON.parse(ev.data); } catch (e) { return; }
    if (!m || typeof m !== "object") return;
    switch (m.type) {
      case "missed":
        // The feed skipped updates while this viewer's link was slow: the
        // fields may show an older state than the session's.
        setConn("behind", "This view fell behind and missed " + Number(m.missed || 0) +
            " update" + (Number(m.missed) === 1 ? "" : "s") + ": reload for the current state.");
        break;
      case "action": onAction(m); break;
      case "screenshot":
        if (m.url && shot) shot.src = withToken(m.url);
        break;
      case "page": setText("f-page", orDash(m.url)); break;
      case "nav_scope":
      case "guardrail": onSafety(m, String(ev.data)); break;
      default: break;
    }
  }

  function connect() {
    var scheme = location.protocol === "https:" ? "wss://" : "ws://";
    var ws = new WebSocket(withToken(scheme + location.host + "/ws/session/" +
        encodeURIComponent(session)));
    ws.onopen = function () {
      delay = MIN_DELAY;
      if (restarted) {
        setConn("behind", "Reconnected after the service restarted: what is shown may be from " +
            "before; reload for the current state.");
      } else {
        setConn("live", "Live");
      }
    };
    ws.onmessage = onMessage;
    ws.onerror = function () { ws.close(); };
    ws.onclose = function (ev) {
      // 1001: the service is going away (a stop or a restart).
      if (ev && ev.code === 1001) restarted = true;
      setConn("down", restarted ?
          "The service stopped or restarted: what is shown is from before. Reconnecting…" :
          "Connection to the live feed lost: what is shown may be out of date. Reconnecting…");
      var wait = delay;
      delay = Math.min(delay * 2, MAX_DELAY);
      setTimeout(connect, wait);
    };
  }

  connect();
})();
