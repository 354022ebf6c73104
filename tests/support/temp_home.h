#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <map>
#include <optional>

namespace qvtest {

// Points HOME and the XDG folders at a fresh private folder for the life of the object,
// restoring the previous values afterwards.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    QString path() const { return dir_.path(); }
    QString file(const QString& relative) const { return dir_.filePath(relative); }

private:
    QTemporaryDir dir_;
    std::map<QByteArray, std::optional<QByteArray>> saved_;
};

// Helpers for reading and writing small files in tests.
QByteArray readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& data);

} // namespace qvtest
