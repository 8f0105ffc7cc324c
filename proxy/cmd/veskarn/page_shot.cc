/*
 * Takes a PNG of a page's viewport or of its whole page for an answer. For a whole page it opens a
 * CDP session, reads the CSS content size and devicePixelRatio, and when the device-pixel size
 * passes browser::kMaxImageSide it asks the browser for a clip drawn at FitScale's factor.
 * Otherwise, or when the size is unknown, it takes the ordinary screenshot at scale 1. Every call
 * shares one deadline through left(), and the session is detached after the shot, whatever its
 * outcome.
 */
#include "proxy/cmd/veskarn/page_shot.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "proxy/base/base64.h"
#include "proxy/base/json.h"
#include "proxy/browser/capture.h"

namespace qv::veskarn {
namespace {

// A missing or non-numeric field reads as 0, which the callers below treat as unknown.
double NumberAt(const json::Value* v) { return v != nullptr && v->is_number() ? v->number() : 0; }

}  // namespace

// Example with max_side 8000: for 3000 x 12000 the side is 12000, 8000/12000 × 1e4 = 6666.6,
// floored to 6666, so the scale is 0.6666 and 12000 × 0.6666 = 7999.2 stays under the limit.
double FitScale(double width, double height, double max_side) {
  const double side = std::max(width, height);
  if (side <= max_side) return 1;
  // Four places are what the answer can say; rounding down keeps the
  // image's longer side at the limit or under it.
  return std::floor(max_side / side * 1e4) / 1e4;
}

Result<PageShot> TakePageShot(const Context& ctx, playwright::Page& page, bool full_page,
                              milliseconds timeout) {
  // All steps draw on this one deadline; left() never goes below 1 ms, so a spent budget still
  // passes a positive timeout rather than zero.
  const auto until = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(
                                         until - std::chrono::steady_clock::now()));
  };
  auto whole = [&]() -> Result<PageShot> {
    Result<std::string> png = page.Screenshot(ctx, full_page, left());
    if (!png) return Err(png.error());
    return PageShot{std::move(*png), 1};
  };
  if (!full_page) return whole();
  std::shared_ptr<playwright::BrowserContext> bctx = page.GetContext();
  if (!bctx) return whole();
  Result<std::shared_ptr<playwright::CDPSession>> cdp = bctx->NewCDPSession(ctx, page, left());
  if (!cdp) return Err(Wrap(cdp.error(), "measure the page"));
  auto shot = [&]() -> Result<PageShot> {
    Result<json::Value> metrics =
        (*cdp)->Send(ctx, "Page.getLayoutMetrics", json::Object{}, left());
    if (!metrics) return Err(Wrap(metrics.error(), "measure the page"));
    Result<json::Value> ratio = (*cdp)->Send(
        ctx, "Runtime.evaluate",
        json::Object{{"expression", "window.devicePixelRatio"}, {"returnByValue", true}}, left());
    if (!ratio) return Err(Wrap(ratio.error(), "measure the page"));
    const json::Value* size = metrics->Find("cssContentSize");
    const double width = size != nullptr ? NumberAt(size->Find("width")) : 0;
    const double height = size != nullptr ? NumberAt(size->Find("height")) : 0;
    const json::Value* r = ratio->Find("result");
    double dpr = r != nullptr ? NumberAt(r->Find("value")) : 0;
    // A missing or zero ratio counts as 1, so the size stays in CSS pixels.
    if (dpr <= 0) dpr = 1;
    const double scale =
        FitScale(width * dpr, height * dpr, static_cast<double>(browser::kMaxImageSide));
    // An unknown size, or a page that fits already, takes the plain full-page screenshot.
    if (width <= 0 || height <= 0 || scale >= 1) return whole();
    // The browser draws the whole page at the smaller size; the clip's
    // scale multiplies the device's pixels, so the factor counts them.
    Result<json::Value> cap = (*cdp)->Send(
        ctx, "Page.captureScreenshot",
        json::Object{
            {"format", "png"},
            {"captureBeyondViewport", true},
            {"clip",
             json::Object{
                 {"x", 0}, {"y", 0}, {"width", width}, {"height", height}, {"scale", scale}}}},
        left());
    if (!cap) return Err(Wrap(cap.error(), "scaled screenshot"));
    const json::Value* data = cap->Find("data");
    if (data == nullptr || !data->is_string()) {
      return Err("scaled screenshot: the browser sent no image");
    }
    Result<std::string> png = Base64Decode(data->as_string());
    if (!png) return Err(Wrap(png.error(), "scaled screenshot"));
    return PageShot{std::move(*png), scale};
  };
  // The result is kept so that the session is detached on success and on failure alike.
  Result<PageShot> out = shot();
  // A session that will not detach ends with its page.
  IgnoreError((*cdp)->Detach(ctx, left()));
  return out;
}

}  // namespace qv::veskarn
