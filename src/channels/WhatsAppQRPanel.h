#pragma once

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <functional>

namespace qv {

// The WhatsApp login QR code in a small floating panel with a cancel button. Its close
// button and "取消" both reach the binding; the code's own closes pass through `onClosing`
// as well, so the login always learns that the panel went away.
class WhatsAppQRPanel : public QWidget {
    Q_OBJECT
public:
    explicit WhatsAppQRPanel(const QImage& qr, QWidget* parent = nullptr);

    // "取消" pressed.
    std::function<void()> onCancel;
    // The panel is closing, for whatever reason.
    std::function<void()> onClosing;

    QLabel* imageView() const { return image_; }
    QLabel* hintLabel() const { return hint_; }
    QPushButton* cancelButton() const { return cancel_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QLabel* image_;
    QLabel* hint_;
    QPushButton* cancel_;
};

} // namespace qv
