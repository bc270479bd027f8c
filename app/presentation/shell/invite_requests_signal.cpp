/*
 * Holds one process-wide counter, created on first use and never deleted.
 */
#include "presentation/shell/invite_requests_signal.h"

namespace ostrel {

ObservableCounter &openInviteRequestsSignal()
{
    static auto *signal = new ObservableCounter;
    return *signal;
}

} // namespace ostrel
