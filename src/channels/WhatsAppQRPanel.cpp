/*
 * Lays out a fixed-size window once, in the constructor: the QR image on top, then a hint, a
 * smaller note and a cancel button. After that it only reports back through two optional
 * callbacks. The cancel button calls `onCancel` and does not close the window itself, while a
 * close event calls `onClosing`.
 */
#include "channels/WhatsAppQRPanel.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QVBoxLayout>

namespace qv {

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 420;
constexpr int kImageSide = 260;

QFont systemFont(double points) {
    QFont font = QGuiApplication::font();
    font.setPointSizeF(points);
    return font;
}

} // namespace

WhatsAppQRPanel::WhatsAppQRPanel(const QImage& qr, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint) {
    setWindowTitle(QStringLiteral("扫码绑定 WhatsApp"));
    // Showing the panel leaves keyboard focus with the window in use.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedSize(kWidth, kHeight);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(12);
    stack->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    image_ = new QLabel(this);
    image_->setFixedSize(kImageSide, kImageSide);
    image_->setAlignment(Qt::AlignCenter);
    // Fast scaling picks whole source pixels without smoothing, so the code's edges stay sharp for
    // the phone's camera.
    image_->setPixmap(QPixmap::fromImage(
        qr.scaled(kImageSide, kImageSide, Qt::KeepAspectRatio, Qt::FastTransformation)));
    stack->addWidget(image_, 0, Qt::AlignHCenter);

    hint_ = new QLabel(QStringLiteral("用手机 WhatsApp 扫描，方式与 WhatsApp Web 相同"), this);
    hint_->setTextFormat(Qt::PlainText);
    hint_->setWordWrap(true);
    hint_->setAlignment(Qt::AlignCenter);
    hint_->setFont(systemFont(13));
    // The channel panel's status label: later status texts replace the hint.
    hint_->setObjectName(QStringLiteral("qrPanelLabel"));
    stack->addWidget(hint_);

    auto* note = new QLabel(QStringLiteral("二维码有效期约 2 分钟，扫码后请在手机上确认"), this);
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignCenter);
    note->setFont(systemFont(10.5));
    // Borrowing the palette's disabled text colour dims the note without fixing a colour that
    // could clash with the theme.
    QPalette notePalette = note->palette();
    notePalette.setColor(QPalette::WindowText,
                         notePalette.color(QPalette::Disabled, QPalette::WindowText));
    note->setPalette(notePalette);
    stack->addWidget(note);

    cancel_ = new QPushButton(QStringLiteral("取消"), this);
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (onCancel)
            onCancel();
    });
    stack->addWidget(cancel_, 0, Qt::AlignHCenter);

    // The fixed size already applies before the first show, so `rect().center()` is (159, 209)
    // here and the panel lands mid-screen.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void WhatsAppQRPanel::closeEvent(QCloseEvent* event) {
    if (onClosing)
        onClosing();
    event->accept();
}

} // namespace qv
