// Limits of the driver calls that several parts of the worker make: opening
// a page, setting up a debugging session, closing, and answering a page
// event (a dialog, a paused request).
#ifndef QV_CMD_VESKARN_LIMITS_H_
#define QV_CMD_VESKARN_LIMITS_H_

#include <chrono>

namespace qv::veskarn {

inline constexpr std::chrono::milliseconds kNewPageTimeout{30000};
inline constexpr std::chrono::milliseconds kSetupTimeout{10000};
inline constexpr std::chrono::milliseconds kCloseTimeout{10000};
inline constexpr std::chrono::milliseconds kAnswerTimeout{10000};

}  // namespace qv::veskarn

#endif  // QV_CMD_VESKARN_LIMITS_H_
