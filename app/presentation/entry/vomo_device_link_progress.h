// The progress of a device link in words: the main line by phase and failure, a bar and a hint while it
// runs, the chunk counter while preparing; and the alert dialog that shows it with "OK" once it has ended.
#pragma once

#include <QDialog>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

namespace ostrel {

class VomoThemeLink;

// One value of the messaging service's link progress.
struct DeviceLinkProgress {
    enum class Phase { idle, preparing, restoring, done, failed };
    enum class Failure { none, decrypt, stale, noBackup };
    Phase phase = Phase::idle;
    int done = 0;
    int total = 0;
    Failure failure = Failure::none;
    bool operator==(const DeviceLinkProgress &) const = default;

    [[nodiscard]] bool ended() const { return phase == Phase::done || phase == Phase::failed; }
};

// The text key of the main line for a progress value.
[[nodiscard]] const char *deviceLinkMainLineKey(const DeviceLinkProgress &progress);

class VomoDeviceLinkProgressBody : public QWidget {
    Q_OBJECT
public:
    explicit VomoDeviceLinkProgressBody(QWidget *parent = nullptr);
    void setProgress(const DeviceLinkProgress &progress);
    [[nodiscard]] const DeviceLinkProgress &progress() const { return _progress; }

    [[nodiscard]] QLabel *mainLine() const { return _main; }
    [[nodiscard]] QProgressBar *bar() const { return _bar; }
    [[nodiscard]] QLabel *counter() const { return _counter; }
    [[nodiscard]] QLabel *hint() const { return _hint; }

private:
    void _rebuild();
    DeviceLinkProgress _progress;
    QLabel *_main;
    QProgressBar *_bar;
    QLabel *_counter;
    QLabel *_hint;
    VomoThemeLink *_theme;
};

// Opened so that clicks outside do not close it; "OK" shows only once the link has ended.
class VomoDeviceLinkProgressDialog : public QDialog {
    Q_OBJECT
public:
    explicit VomoDeviceLinkProgressDialog(QWidget *parent = nullptr);
    void setProgress(const DeviceLinkProgress &progress);
    [[nodiscard]] VomoDeviceLinkProgressBody *body() const { return _body; }
    [[nodiscard]] QPushButton *okButton() const { return _ok; }
    // Escape closes only once "OK" is offered.
    void reject() override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *_title;
    VomoDeviceLinkProgressBody *_body;
    QPushButton *_ok;
    VomoThemeLink *_theme;
};

} // namespace ostrel
