// The new-chat dialog: a field that searches the server's user directory while the user types, and a list
// of matches. It completes with a picked user's address, the typed text, or none.
#pragma once

#include "data/network/presence/user_directory.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QTimer;
class QLabel;
class QLineEdit;
class QProgressBar;
class QScrollArea;

namespace ostrel {

class VomoDialogRoute;
class VomoDecoratedLineEdit;

// The dialog's search state: a 250 ms debounce after each change, queries of at least two characters,
// and only the reply to the last query sent is kept.
class NewChatSearch : public QObject {
    Q_OBJECT
public:
    static constexpr int kDebounceMs = 250;
    using SearchFn = std::function<QCoro::Task<QList<SearchResult>>(QString)>;

    explicit NewChatSearch(SearchFn search, QObject *parent = nullptr);
    ~NewChatSearch() override;

    // Every change of the field's text.
    void onChanged(const QString &text);
    // Closes: the pending timer stops and later replies are dropped.
    void dispose();

    [[nodiscard]] const QList<SearchResult> &results() const { return _results; }
    [[nodiscard]] bool searching() const { return _searching; }
    [[nodiscard]] const QString &lastQuery() const { return _lastQuery; }
    [[nodiscard]] bool showsNoMatches() const;

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> search(QString text);

    SearchFn _search;
    QTimer *_timer;
    QString _pendingText;
    QList<SearchResult> _results;
    bool _searching = false;
    QString _lastQuery;
    bool _disposed = false;
};

// The dialog's panel: title, field, progress or results or "No matching users", Cancel and Start.
class VomoNewChatDialog : public QWidget {
    Q_OBJECT
public:
    VomoNewChatDialog(NewChatSearch::SearchFn search, VomoDialogRoute &route, QWidget *parent = nullptr);
    ~VomoNewChatDialog() override;

    [[nodiscard]] NewChatSearch *searchState() const { return _state; }
    [[nodiscard]] QLineEdit *field() const;
    [[nodiscard]] QList<QWidget *> resultRows() const { return _rows; }
    [[nodiscard]] bool progressShown() const;
    [[nodiscard]] bool noMatchesShown() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    void rebuild();

    NewChatSearch *_state;
    VomoDialogRoute &_route;
    VomoDecoratedLineEdit *_field;
    QProgressBar *_progress;
    QLabel *_noMatches;
    QWidget *_list;
    QScrollArea *_scroll;
    QList<QWidget *> _rows;
};

// Opens the dialog over the window of position; completes with the chosen address or trimmed text, or none.
QCoro::Task<std::optional<QString>> showVomoNewChatDialog(QWidget *position, NewChatSearch::SearchFn search);

} // namespace ostrel
