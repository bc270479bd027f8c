#include "presentation/ostrel_root_view.h"

#include <QLabel>
#include <QVBoxLayout>

namespace ostrel {

OstrelRootView::OstrelRootView(QWidget *parent)
    : QWidget(parent), _title(new QLabel(this)), _subtitle(new QLabel(this))
{
    setObjectName(QStringLiteral("OstrelRootView"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0xF4, 0xF6, 0xF9));
    setPalette(pal);

    _title->setObjectName(QStringLiteral("rootTitle"));
    _title->setText(QStringLiteral("Ostrel"));
    QFont titleFont = _title->font();
    titleFont.setPointSize(28);
    titleFont.setBold(true);
    _title->setFont(titleFont);
    _title->setAlignment(Qt::AlignCenter);

    _subtitle->setObjectName(QStringLiteral("rootSubtitle"));
    _subtitle->setText(tr("Starting…"));
    _subtitle->setAlignment(Qt::AlignCenter);

    auto *layout = new QVBoxLayout(this);
    layout->addStretch(1);
    layout->addWidget(_title);
    layout->addWidget(_subtitle);
    layout->addStretch(1);
}

} // namespace ostrel
