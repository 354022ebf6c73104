#pragma once

#include <QWidget>

namespace qv {

// The login and setup window: where a signed-out user starts the web sign-in.
class SetupWindow : public QWidget {
    Q_OBJECT
public:
    explicit SetupWindow(bool signedIn, QWidget* parent = nullptr);
};

} // namespace qv
