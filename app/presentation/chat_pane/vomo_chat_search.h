// The in-chat search panel: a query field over the top of the message viewport; after a 140 ms pause it asks
// the store for matching messages of this chat and lists them newest first with sender, day, time and a
// snippet around the match. Picking a hit hides the list and hands the message to the pick action.
#pragma once

#include "data/local/chat_message.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class QLineEdit;
class QScrollArea;

namespace ostrel {

class ChatPaneModel;
class VomoThemeLink;

struct ChatSearchSnippet {
    QString text;
    int matchStart = 0;
    int matchEnd = 0;
    friend bool operator==(const ChatSearchSnippet &, const ChatSearchSnippet &) = default;
};

// The body, or the forwarded body when only that holds the query.
[[nodiscard]] QString chatSearchHaystack(const ChatMessage &message, const QString &query);
// Up to 42 code units around the first match, line breaks as blanks, "…" where the text was cut.
[[nodiscard]] std::optional<ChatSearchSnippet> chatSearchSnippet(const QString &text, const QString &query);
// "You: " → "You".
[[nodiscard]] QString chatSearchYouLabel(const QString &label);
// Local time of day as HH:mm.
[[nodiscard]] QString chatSearchClock(qint64 ms);
// "Today", "Yesterday", else "d MMMM" (this year) or "d MMMM y" in the active language.
[[nodiscard]] QString chatDayLabel(qint64 ms, const QDateTime &now);

class VomoChatSearchPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDebounceMs = 140;
    static constexpr int kRowHeight = 40;
    static constexpr int kResultsMax = 280;

    VomoChatSearchPanel(ChatPaneModel *model, QString jid, QString peerTitle, bool isRoom,
                        std::function<void()> onClose, std::function<void(const ChatMessage &)> onPick,
                        QWidget *parent = nullptr);

    void focusField();
    [[nodiscard]] QLineEdit *field() const { return _field; }
    [[nodiscard]] const QList<ChatMessage> &hits() const { return _hits; }
    [[nodiscard]] QString hitsQuery() const { return _hitsQuery; }
    [[nodiscard]] bool searching() const { return _searching; }
    [[nodiscard]] bool listHidden() const { return _hidden; }
    [[nodiscard]] bool resultsShown() const;
    [[nodiscard]] QWidget *closeButton() const { return _closeButton; }
    // One hit as shown: sender, when, snippet.
    [[nodiscard]] QStringList hitTexts(int index) const;
    [[nodiscard]] QWidget *hitRow(int index) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _onQuery();
    void _run(QString query);
    void _pick(const ChatMessage &message);
    void _rebuildResults();
    [[nodiscard]] int _resultsHeight() const;

    ChatPaneModel *_model;
    QString _jid;
    QString _peerTitle;
    bool _isRoom;
    std::function<void()> _onClose;
    std::function<void(const ChatMessage &)> _onPick;
    VomoThemeLink *_theme;
    QLineEdit *_field;
    QWidget *_closeButton;
    QScrollArea *_scroll;
    QWidget *_rows;
    QTimer _debounce;
    QList<ChatMessage> _hits;
    QString _hitsQuery;
    bool _hidden = false;
    bool _searching = false;
    qint64 _generation = 0;
    QString _lastText;
};

} // namespace ostrel
