#pragma once

#include <QColor>
#include <QPushButton>
#include <optional>

namespace qv {

// The look of an information-bar button: tinted with a colour, or the plain ghost look.
struct InfoBarButtonStyle {
    std::optional<QColor> tint; // none: ghost

    static InfoBarButtonStyle tinted(const QColor& colour) { return {colour}; }
    static InfoBarButtonStyle ghost() { return {}; }
};

// A small rounded button of the dashboard's information bar, with a faint highlight while
// the pointer is over it. Its title is shown as given, never as a mnemonic or markup.
class InfoBarButton : public QPushButton {
    Q_OBJECT
public:
    InfoBarButton(const QString& title, InfoBarButtonStyle style, QWidget* parent = nullptr);

    const InfoBarButtonStyle& style() const { return style_; }
    bool isHovered() const { return isHovered_; }
    void setTitle(const QString& title);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    InfoBarButtonStyle style_;
    bool isHovered_ = false;
};

} // namespace qv
