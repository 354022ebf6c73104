#include "dashboard/StartingPlaceholder.h"

#include "app/L10n.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace qv {

StartingPlaceholder::StartingPlaceholder(QWidget* parent, const QString& language)
    : QWidget(parent) {
    setObjectName("startingPlaceholder");
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    // A range of 0..0 turns the bar into a busy indicator.
    auto* spinner = new QProgressBar(this);
    spinner->setObjectName("startingSpinner");
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(120, 6);

    label_ = new QLabel(L10n::tr("dashboard.starting", language), this);
    label_->setObjectName("startingLabel");
    label_->setAlignment(Qt::AlignCenter);
    QFont font = label_->font();
    font.setPointSize(14);
    font.setWeight(QFont::Normal);
    label_->setFont(font);
    label_->setForegroundRole(QPalette::PlaceholderText);

    // Spinner a little above the middle, the text 16 pt below it; the trailing space balances
    // the label so the spinner, not the pair, is what sits near the centre.
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    layout->addWidget(spinner, 0, Qt::AlignHCenter);
    layout->addSpacing(16);
    layout->addWidget(label_, 0, Qt::AlignHCenter);
    layout->addSpacing(40);
    layout->addStretch(1);
}

void StartingPlaceholder::setLanguage(const QString& language) {
    label_->setText(L10n::tr("dashboard.starting", language));
}

} // namespace qv
