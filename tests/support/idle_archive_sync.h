// Archive catch-ups that leave the session start alone. Archive queries asked for directly still run.
#pragma once

#include "data/network/archive/archive_sync.h"

#include <memory>

namespace ostrel::test {

// No session-start catch-up; the read-marker resend and the order repair run.
class IdleArchiveSync : public ArchiveSync {
public:
    using ArchiveSync::ArchiveSync;
    QCoro::Task<> syncHistory() override { co_return; }
};

// Nothing at the session start: no catch-up, no read-marker resend, no order repair.
class IdleSessionStartArchiveSync : public IdleArchiveSync {
public:
    using IdleArchiveSync::IdleArchiveSync;
    QCoro::Task<> resendReadMarkersOnReconnect() override { co_return; }
    QCoro::Task<> repairOrderingOnce() override { co_return; }
};

inline std::unique_ptr<ArchiveSync> idleArchiveSync(ArchiveSyncLink link)
{
    return std::make_unique<IdleArchiveSync>(std::move(link));
}

inline std::unique_ptr<ArchiveSync> idleSessionStartArchiveSync(ArchiveSyncLink link)
{
    return std::make_unique<IdleSessionStartArchiveSync>(std::move(link));
}

} // namespace ostrel::test
