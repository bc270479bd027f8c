// "Select a slice of the state, act only when it changes": connects to a state signal, keeps the last
// selected value, and calls the action when a new state selects a different value.
#pragma once

#include <QObject>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace ostrel {

template<typename Object, typename Sender, typename Arg, typename Select, typename OnChange>
QMetaObject::Connection selectSlice(Object *sender, void (Sender::*signal)(Arg), QObject *context, Select select,
                                    OnChange onChange)
{
    using Value = std::decay_t<std::invoke_result_t<Select, Arg>>;
    auto last = std::make_shared<std::optional<Value>>();
    return QObject::connect(static_cast<Sender *>(sender), signal, context,
                            [last, select = std::move(select), onChange = std::move(onChange)](Arg arg) {
                                Value next = select(arg);
                                if (*last && **last == next)
                                    return;
                                *last = next;
                                onChange(std::as_const(**last));
                            });
}

} // namespace ostrel
