// Forwarding one message to another conversation: a modal dialog with a preview of the message, a comment
// field and the other conversations; picking one hands a ForwardMessage to the chat state manager, which
// sends the copy and opens the target.
#pragma once

#include "presentation/chat_bloc/chat_state.h"

#include <QCoro/QCoroTask>
#include <QWidget>

#include <functional>
#include <optional>

class QAbstractButton;
class QPlainTextEdit;

namespace ostrel {

class ChatPaneModel;
class VomoDialogRoute;
class VomoThemeLink;

// The comment field: the login decoration around a text field of one to four lines (more scroll); Return
// ends the editing instead of breaking the line.
class VomoForwardCommentField : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMinHeight = 46;
    static constexpr int kMaxLines = 4;

    explicit VomoForwardCommentField(QWidget *parent = nullptr);
    [[nodiscard]] QPlainTextEdit *edit() const { return _edit; }
    [[nodiscard]] int shownLines() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _restyle();

    QPlainTextEdit *_edit;
    VomoThemeLink *_theme;
};

struct VomoForwardPick {
    QString targetJid;
    QString comment; // trimmed
    friend bool operator==(const VomoForwardPick &, const VomoForwardPick &) = default;
};

namespace ForwardTexts {
[[nodiscard]] QString heading();
[[nodiscard]] QString messageLabel();
[[nodiscard]] QString commentHint();
[[nodiscard]] QString cancel();
[[nodiscard]] QString groupChat();
[[nodiscard]] QString directMessage();
[[nodiscard]] QString noTargets();
[[nodiscard]] QString ok();
} // namespace ForwardTexts

// The conversations of the roster in its order, except the open one.
[[nodiscard]] QList<SessionRef> forwardTargets(const ChatState &state);
// The one-line description of the message in the dialog.
[[nodiscard]] QString forwardMessagePreview(const ChatMessage &message);

class VomoForwardTargetDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 400;
    static constexpr int kMaxHeight = 680;
    static constexpr int kRowHeight = 52;

    // The targets are taken now; later roster changes do not alter them. done gets the pick, or none.
    VomoForwardTargetDialog(const ChatMessage &message, QList<SessionRef> targets, std::optional<QString> ownJid,
                            std::function<void(std::optional<VomoForwardPick>)> done, QWidget *parent = nullptr);

    [[nodiscard]] QString previewText() const { return _preview; }
    [[nodiscard]] VomoForwardCommentField *commentField() const { return _comment; }
    // The comment as it is picked: trimmed.
    [[nodiscard]] QString comment() const;
    [[nodiscard]] int rowCount() const { return int(_rows.size()); }
    [[nodiscard]] QAbstractButton *row(int index) const { return _rows.value(index); }
    // Title and subtitle of a row.
    [[nodiscard]] QStringList rowTexts(int index) const;
    [[nodiscard]] QAbstractButton *cancelButton() const { return _cancel; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    QString _preview;
    VomoForwardCommentField *_comment;
    QList<QAbstractButton *> _rows;
    QAbstractButton *_cancel;
    std::function<void(std::optional<VomoForwardPick>)> _done;
};

// "No other conversations to forward to." with an OK button.
class VomoForwardEmptyDialog : public QWidget {
    Q_OBJECT
public:
    explicit VomoForwardEmptyDialog(std::function<void()> done, QWidget *parent = nullptr);
    [[nodiscard]] QAbstractButton *okButton() const { return _ok; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    QAbstractButton *_ok;
};

// Opens the forward dialog (or the empty one) over position's window; a pick dispatches ForwardMessage.
// Returns the route, for callers that follow it; the route deletes itself when closed.
VomoDialogRoute *openVomoForwardDialog(QWidget *position, ChatPaneModel *model, MessageRef message);
// The same; completes when the dialog closes.
QCoro::Task<> showVomoForwardDialog(QWidget *position, ChatPaneModel *model, MessageRef message);

} // namespace ostrel
