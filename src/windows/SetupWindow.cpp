#include "windows/SetupWindow.h"

#include "app/L10n.h"
#include "app/Paths.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

SetupWindow::SetupWindow(bool signedIn, QWidget* parent) : QWidget(parent, Qt::Window) {
    setWindowTitle(L10n::tr("window.login_title"));
    setFixedSize(480, signedIn ? 320 : 420);
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(L10n::tr("window.login_title"), this);
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(Qt::AlignCenter);
    QFont font = title->font();
    font.setPointSize(18);
    font.setBold(true);
    title->setFont(font);
    auto* login = new QPushButton(L10n::tr("menu.login"), this);
    connect(login, &QPushButton::clicked, this,
            [] { openWithDefaultBrowser(Paths::loginPageURL()); });
    layout->addStretch();
    layout->addWidget(title);
    layout->addSpacing(24);
    layout->addWidget(login, 0, Qt::AlignCenter);
    layout->addStretch();
}

} // namespace qv
