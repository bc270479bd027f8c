// A deletion sync that never asks the server: the conversation deletion catch-up stays out of the run.
#pragma once

#include "data/network/deletion/deletion_sync.h"

#include <memory>

namespace ostrel::test {

class IdleDeletionSync : public DeletionSync {
public:
    using DeletionSync::DeletionSync;
    QCoro::Task<> syncDeletedConversationsFromServer() override { co_return; }
};

inline std::unique_ptr<DeletionSync> idleDeletionSync(DeletionSyncLink link)
{
    return std::make_unique<IdleDeletionSync>(std::move(link));
}

} // namespace ostrel::test
