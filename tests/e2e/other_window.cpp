// Another program's window for the focus tests: a text field that takes what the user types.
// Like any toolkit window it tells the window manager when the user last worked in it.
#include <QApplication>
#include <QLineEdit>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLineEdit field;
    field.setWindowTitle(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("Another"));
    field.setGeometry(40, 40, 420, 160);
    field.show();
    return QApplication::exec();
}
