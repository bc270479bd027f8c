// The entry screens' frame: the desktop backdrop over the whole widget and one centred card drawn with the
// login card decoration; the brand row shared by the login and link-device screens.
#pragma once

#include <QIcon>
#include <QImage>
#include <QWidget>

class QDialog;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace ostrel {

class VomoThemeLink;
struct VomoColors;

// The card: a vertical gradient panelBgTop → panelBg, 16 px corners, 1 px panelBorder and the theme's shadow,
// painted once for a size and theme and drawn from that image after.
class EntryCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 384;
    static constexpr int kShadowRoom = 24;
    explicit EntryCard(QWidget *parent = nullptr);
    [[nodiscard]] QVBoxLayout *content() const { return _content; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // What the painted decoration depends on; it is painted again when any of it changes.
    struct DecorationKey {
        QSize size;
        qreal dpr = 0;
        bool dark = false;
        QRgb top = 0;
        QRgb bottom = 0;
        QRgb border = 0;
        bool operator==(const DecorationKey &) const = default;
    };
    [[nodiscard]] QImage _paintDecoration() const;

    QVBoxLayout *_content;
    VomoThemeLink *_theme;
    DecorationKey _decorationKey;
    QImage _decoration;
};

// A page with the backdrop and a card centred in it; the card is min(384, width − 40) wide.
class EntryPage : public QWidget {
    Q_OBJECT
public:
    explicit EntryPage(QWidget *parent = nullptr);
    [[nodiscard]] EntryCard *card() const { return _card; }
    // Compact: less than 780 px high. Narrow: less than 768 px wide.
    [[nodiscard]] bool compact() const { return height() < 780; }
    [[nodiscard]] bool narrow() const { return width() < 768; }

signals:
    void layoutChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _placeCard();
    EntryCard *_card;
    VomoThemeLink *_theme;
};

// The brand row: the logo (34, corner radius 9), 8 px, then the wordmark label (22 px bold) given back.
[[nodiscard]] QHBoxLayout *entryBrandRow(QWidget *card, QLabel *&wordmark);
// A flat text button of the entry screens.
[[nodiscard]] QPushButton *entryTextButton(const QString &name, QWidget *parent);

// Sets up a modal alert dialog of the entry screens (name, width range) and gives back its column.
QVBoxLayout *entryDialogColumn(QDialog *dialog, const QString &name, int minWidth = 420);
// Paints such a dialog's panel: cardBg with a 1 px border.
void paintEntryDialog(QDialog *dialog);

// The outline icons of the entry screens and dialogs, 18 px, in one colour.
enum class EntryIcon { qrScanner, key, copy, check };
[[nodiscard]] QIcon entryIcon(EntryIcon icon, const QColor &color);
// A flat text button's colour, size and weight (as a style sheet, so the application's style cannot override it).
void setEntryButtonStyle(QPushButton *button, const QColor &color, qreal size = 13, int weight = 400);

// Sets a label's font and colour from a text style and a colour token read on every theme change.
void styleEntryLabel(QLabel *label, qreal size, int weight, const QColor &color);

// The entry screens' accent text colour: accentDeep, or accent in the dark theme (whose accentDeep is the
// near-black of the backdrop and would not be readable on the card).
[[nodiscard]] QColor entryAccent(const VomoColors &colors, bool dark);
// "Ostrel" followed by the top-level part of the domain with its dot, as rich text in the two colours.
[[nodiscard]] QString brandWordmark(const QString &domain, const VomoColors &colors, bool dark);
[[nodiscard]] QString topLevelPart(const QString &domain);

} // namespace ostrel
