// A page's picture as the answers carry it: the viewport, or the whole
// page, shrunk to fit the longest side an answer's image may have.
#ifndef QV_CMD_VESKARN_PAGE_SHOT_H_
#define QV_CMD_VESKARN_PAGE_SHOT_H_

#include <chrono>
#include <string>

#include "proxy/base/context.h"
#include "proxy/base/error.h"
#include "proxy/lib/playwright/objects.h"

namespace qv::veskarn {

using std::chrono::milliseconds;

struct PageShot {
  std::string png;
  // What the page was shrunk by; 1 when the image is at its own size.
  double scale = 1;
};

// The factor that brings an image of `width` x `height` px within
// `max_side` on both sides (rounded down, so the image never passes it);
// 1 when it fits already.
double FitScale(double width, double height, double max_side);

// The viewport of `page`, or with `full_page` the whole page; a page
// longer or wider than browser::kMaxImageSide comes back scaled to fit it.
Result<PageShot> TakePageShot(const Context& ctx, playwright::Page& page, bool full_page,
                              milliseconds timeout);

}  // namespace qv::veskarn

#endif  // QV_CMD_VESKARN_PAGE_SHOT_H_
