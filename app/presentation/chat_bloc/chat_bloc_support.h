// Small helpers shared by the chat state manager's source files, which all call into the messaging service.
#pragma once

#include "data/network/xmpp_service.h"

#include <QCoro/QCoroTask>
#include <QDebug>

#include <exception>

namespace ostrel::chatbloc {

template<class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// Starts a step without waiting for it; a failure it ends with goes to the log.
inline void spawn(QCoro::Task<> task, const char *tag)
{
    [](QCoro::Task<> t, const char *name) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (const std::exception &e) {
            qWarning().noquote() << "[chat]" << name << "failed:" << e.what();
        } catch (...) {
            qWarning().noquote() << "[chat]" << name << "failed";
        }
    }(std::move(task), tag);
}

} // namespace ostrel::chatbloc
