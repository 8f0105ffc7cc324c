// The local dashboard: the live event broker, the provider interfaces the
// service implements, and the dashboard server.
#ifndef QV_INTERNAL_WEBUI_WEBUI_H_
#define QV_INTERNAL_WEBUI_WEBUI_H_

#include "proxy/internal/webui/broker.h"     // IWYU pragma: export
#include "proxy/internal/webui/providers.h"  // IWYU pragma: export
#include "proxy/internal/webui/server.h"     // IWYU pragma: export

#endif  // QV_INTERNAL_WEBUI_WEBUI_H_
