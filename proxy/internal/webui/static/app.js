// Dashboard page: copies the full access token on request.
(function () {
  "use strict";
  var button = document.getElementById("copy-token");
  if (!button) return;
  button.addEventListener("click", function () {
    var token = window.__QV_TOKEN__;
    if (!token || !navigator.clipboard) return;
    navigator.clipboard.writeText(token).catch(function () {});
  });
})();
