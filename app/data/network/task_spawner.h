// Starts a task without waiting for it; an exception the task ends with is logged under the tag.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>

namespace ostrel {

using TaskSpawner = std::function<void(QCoro::Task<> task, const QString &tag)>;

} // namespace ostrel
