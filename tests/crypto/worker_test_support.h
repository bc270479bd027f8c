// Helpers shared by the crypto worker tests.
#pragma once

#include "crypto/e2e/e2e_worker.h"

#include "support/coro_helpers.h"

#include <optional>
#include <vector>

namespace ostrel::test {

// Lets a test run worker coroutines as plain calls. settle puts one task into a vector, settleAll
// awaits it and keeps either the value or the worker's error text, and runTask supplies the event
// loop and the time limit. Exceptions other than E2eWorkerException are not caught here.
inline const QString kWorkerPickleKey = QStringLiteral("d29ya2VyLXRlc3QtcGlja2xlLWtleS0zMi1ieXRlcyE=");

template<typename T>
struct Outcome {
    std::optional<T> value;
    QString error;
};

// Awaits every task in turn; a worker failure becomes the outcome's error text.
template<typename T>
QCoro::Task<std::vector<Outcome<T>>> settleAll(std::vector<QCoro::Task<T>> tasks)
{
    std::vector<Outcome<T>> outcomes;
    outcomes.reserve(tasks.size());
    for (QCoro::Task<T> &task : tasks) {
        Outcome<T> outcome;
        try {
            outcome.value = co_await std::move(task);
        } catch (const E2eWorkerException &e) {
            outcome.error = e.message();
        }
        outcomes.push_back(std::move(outcome));
    }
    co_return outcomes;
}

template<typename T>
Outcome<T> settle(QCoro::Task<T> task)
{
    std::vector<QCoro::Task<T>> tasks;
    tasks.push_back(std::move(task));
    auto outcomes = runTask(settleAll(std::move(tasks)));
    // An empty optional means that runTask ran out of time. Otherwise front() is valid, because
    // one task went in and settleAll adds one outcome per task.
    return outcomes ? std::move(outcomes->front()) : Outcome<T>{std::nullopt, QStringLiteral("timed out")};
}

std::unique_ptr<E2eWorker> spawnWorker()
{
    auto worker = runTask(E2eWorker::spawn(kWorkerPickleKey));
    return worker ? std::move(*worker) : nullptr;
}

} // namespace ostrel::test
