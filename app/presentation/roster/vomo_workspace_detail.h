// The main pane of a demonstration workspace view: a header with the selected item's title and actions and
// a read-only body (the contact card for a contact, the item's texts for anything else).
#pragma once

#include "presentation/shell/shell_slots.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace ostrel {

class VomoThemeLink;

// The agent-mail tag's label.
[[nodiscard]] QString agentMailTagLabel(AgentMailAction action);

// The small upper-case pill above an agent mail's title; red for forwarded mail.
class VomoAgentMailTag : public QWidget {
    Q_OBJECT
public:
    explicit VomoAgentMailTag(AgentMailAction action, QWidget *parent = nullptr);
    [[nodiscard]] QString text() const;
    [[nodiscard]] AgentMailAction action() const { return _action; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    AgentMailAction _action;
    VomoThemeLink *_theme;
};

// A contact's card: large avatar, name, address, role, status text and the Message button.
class VomoContactDetail : public QWidget {
    Q_OBJECT
public:
    VomoContactDetail(const ContactItem &contact, std::function<void()> onMessage, QWidget *parent = nullptr);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void restyle();

    VomoThemeLink *_theme;
};

class VomoWorkspaceDetail : public VomoDetailSlot {
    Q_OBJECT
public:
    // Below this window width the header offers a close button.
    static constexpr int kCloseBelowWidth = 1024;

    explicit VomoWorkspaceDetail(QWidget *parent = nullptr);

    void setWorkspaceInputs(const WorkspaceDetailInputs &inputs) override;
    [[nodiscard]] const WorkspaceDetailInputs &inputs() const { return _inputs; }

    [[nodiscard]] QString title() const;
    [[nodiscard]] QString subtitle() const;
    [[nodiscard]] QString avatarText() const;
    [[nodiscard]] bool avatarIsRobot() const;
    [[nodiscard]] QWidget *closeButton() const { return _close; }
    [[nodiscard]] QWidget *messageButton() const { return _message; }
    [[nodiscard]] QWidget *replyButton() const { return _reply; }
    // The texts the body shows, top to bottom (an empty body gives its one centred text).
    [[nodiscard]] QStringList bodyTexts() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuild();
    void updateClose();
    void restyle();

    WorkspaceDetailInputs _inputs;
    QWidget *_header;
    QWidget *_close;
    QWidget *_avatar;
    QLabel *_title;
    QLabel *_subtitle;
    QWidget *_message;
    QWidget *_reply;
    QScrollArea *_scroll;
    QWidget *_body = nullptr;
    QPointer<QWidget> _watchedWindow;
    VomoThemeLink *_theme;
};

// The factory the shell's root view hands to ShellSlotFactories::workspaceDetail.
[[nodiscard]] std::function<VomoDetailSlot *(QWidget *parent)> vomoWorkspaceDetailFactory();

} // namespace ostrel
