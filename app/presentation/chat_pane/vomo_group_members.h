// What is known of a room's members, gathered from the messages held for the open room (no membership list
// is fetched), the room header's subtitle, and the members sheet the header's "Members" button opens.
#pragma once

#include "presentation/chat_bloc/chat_state.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <optional>

namespace ostrel {

class VomoThemeLink;

// The trimmed subject, " · " and the count text; the count text alone when the subject is blank or none.
[[nodiscard]] QString groupChatSubtitle(const QString &countText, const std::optional<QString> &subject);

// The own account (when given) and every sender of a message that is not retracted, as bare JIDs, each once,
// sorted by their label (code-unit order; equal labels keep the order they were met in).
[[nodiscard]] QStringList groupMemberJids(const QList<MessageRef> &messages, const std::optional<QString> &ownJid);

// The sheet's content: the head row (users icon, "# " + title, member count) and the member rows.
class VomoGroupMembersSheet : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 44;
    static constexpr int kRowGap = 4;
    static constexpr int kMaxWidth = 640;

    VomoGroupMembersSheet(QStringList members, std::optional<QString> ownJid, QString roomTitle,
                          QWidget *parent = nullptr);

    [[nodiscard]] const QStringList &members() const { return _members; }
    // A row as shown: title (with " (you)" on the own row) and subtitle.
    [[nodiscard]] QStringList rowTexts(int index) const;
    // The sheet's height for a window of the given height (the list takes at most 45 % of it).
    [[nodiscard]] int heightFor(int windowHeight) const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QStringList _members;
    QString _own;
    QString _title;
    VomoThemeLink *_theme;
    QWidget *_scroll;
};

// The sheet over the window: a scrim that closes it on a click, Escape closes it too; it deletes itself.
class VomoBottomSheetRoute : public QWidget {
    Q_OBJECT
public:
    VomoBottomSheetRoute(QWidget *position, VomoGroupMembersSheet *sheet);
    [[nodiscard]] VomoGroupMembersSheet *sheet() const { return _sheet; }
    void dismiss();

Q_SIGNALS:
    void closed();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _layout();

    VomoGroupMembersSheet *_sheet;
    VomoThemeLink *_theme;
    bool _closed = false;
};

// Opens the members sheet of the open room over position's window; the list is taken now.
VomoBottomSheetRoute *openVomoGroupMembersSheet(QWidget *position, const QList<MessageRef> &messages,
                                                const std::optional<QString> &ownJid, const QString &roomTitle);
// The same; completes when the sheet closes.
QCoro::Task<> showVomoGroupMembersSheet(QWidget *position, QList<MessageRef> messages, std::optional<QString> ownJid,
                                        QString roomTitle);

} // namespace ostrel
