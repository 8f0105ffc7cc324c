// Click-path page: draws each action's click point and element outline over
// its screenshot, in the page coordinates the action was recorded in.
(function () {
  "use strict";
  var SVG = "http://www.w3.org/2000/svg";

  function isNum(v) { return typeof v === "number" && isFinite(v); }

  function make(name, attrs) {
    var el = document.createElementNS(SVG, name);
    Object.keys(attrs).forEach(function (k) { el.setAttribute(k, String(attrs[k])); });
    return el;
  }

  function draw(container, g) {
    var vw = g.viewport_width, vh = g.viewport_height;
    if (!isNum(vw) || !isNum(vh) || vw === 0 || vh === 0) return;
    var svg = make("svg", {
      "viewBox": "0 0 " + vw + " " + vh,
      "preserveAspectRatio": "xMidYMid meet",
      "aria-hidden": "true",
      "class": "overlay-svg"
    });
    svg.style.position = "absolute";
    svg.style.left = "0";
    svg.style.top = "0";
    svg.style.width = "100%";
    svg.style.height = "100%";
    svg.style.pointerEvents = "none";
    var box = g.box;
    if (box && typeof box === "object") {
      svg.appendChild(make("rect", {
        x: box.x, y: box.y, width: box.width, height: box.height,
        fill: "none", stroke: "#ff3b3b",
        "stroke-width": Math.max(2, vw / 400), "stroke-dasharray": "6 4"
      }));
    }
    if (isNum(g.click_x) && isNum(g.click_y)) {
      svg.appendChild(make("circle", {
        cx: g.click_x, cy: g.click_y, r: Math.max(10, vw / 90),
        fill: "none", stroke: "#ff3b3b", "stroke-width": 2, "stroke-opacity": 0.7
      }));
      svg.appendChild(make("circle", {
        cx: g.click_x, cy: g.click_y, r: Math.max(4, vw / 220), fill: "#ff3b3b"
      }));
    }
    container.appendChild(svg);
  }

  function run() {
    var blocks = document.querySelectorAll("script.geometry[data-action-id]");
    Array.prototype.forEach.call(blocks, function (block) {
      var id = block.getAttribute("data-action-id");
      var container = document.querySelector('.overlay[data-action-id="' + id + '"]');
      if (!container) return;
      var g;
      try { g = JSON.parse(block.textContent); } catch (e) { return; }
      if (!g || typeof g !== "object") return;
      draw(container, g);
    });
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", run);
  } else {
    run();
  }
})();
