// The calls view of the shell: the history of this run in the roster column, newest first, and the selected
// call in the main pane with call-back and message actions.
#pragma once

#include "data/network/call/call_state.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QScrollArea;

namespace ostrel {

class CallButton;
class CallCubit;
class VomoThemeLink;

class VomoCallsList : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 52;

    // Rebuilds whenever the controller's history changes.
    explicit VomoCallsList(CallCubit *cubit, QWidget *parent = nullptr);

    void setSelectedId(const std::optional<QString> &id);
    [[nodiscard]] const std::optional<QString> &selectedId() const { return _selected; }
    void setOnSelect(std::function<void(const QString &)> onSelect) { _onSelect = std::move(onSelect); }

    [[nodiscard]] const QList<CallLogEntry> &entries() const { return _entries; }
    // The row of an entry in the list's own coordinates; empty when absent.
    [[nodiscard]] QRect rowRect(int index) const;
    [[nodiscard]] QScrollArea *scrollArea() const { return _scroll; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    friend class CallsListRows;
    void _setEntries(const QList<CallLogEntry> &entries);

    QPointer<CallCubit> _cubit;
    QList<CallLogEntry> _entries;
    std::optional<QString> _selected;
    std::function<void(const QString &)> _onSelect;
    QScrollArea *_scroll;
    QWidget *_rows;
    VomoThemeLink *_theme;
};

class VomoCallDetail : public QWidget {
    Q_OBJECT
public:
    VomoCallDetail(std::optional<CallLogEntry> entry, std::function<void()> onClose,
                   std::function<void()> onCallBack = {}, std::function<void()> onMessage = {},
                   QWidget *parent = nullptr);

    void setEntry(std::optional<CallLogEntry> entry, std::function<void()> onCallBack = {},
                  std::function<void()> onMessage = {});
    [[nodiscard]] const std::optional<CallLogEntry> &entry() const { return _entry; }
    [[nodiscard]] CallButton *closeButton() const { return _close; }
    [[nodiscard]] CallButton *callBackButton() const { return _callBack; }
    [[nodiscard]] CallButton *messageButton() const { return _message; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void _rebuild();
    void _syncClose();

    std::optional<CallLogEntry> _entry;
    std::function<void()> _onClose;
    std::function<void()> _onCallBack;
    std::function<void()> _onMessage;
    CallButton *_close = nullptr;
    CallButton *_callBack = nullptr;
    CallButton *_message = nullptr;
    QWidget *_body = nullptr;
    VomoThemeLink *_theme;
};

} // namespace ostrel
