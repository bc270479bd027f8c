// Raised when the administrator taps an invite-request notification; the shell then opens the requests tab.
#pragma once

#include "presentation/shell/observable_counter.h"

namespace ostrel {

inline constexpr auto kInviteRequestsKey = "ostrel:invite-requests";

[[nodiscard]] ObservableCounter &openInviteRequestsSignal();

} // namespace ostrel
