/*
 * Swaps the home and XDG variables for folders inside a temporary directory, and offers two small
 * file helpers. The constructor saves the old values before it sets new ones, and the destructor
 * restores from that saved map. The environment belongs to the whole process, so code that read a
 * path earlier keeps the old one.
 */
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <stdexcept>

namespace qvtest {

namespace {
// Each variable the constructor sets must be listed here, or it would not be restored.
const QByteArray kVars[] = {"HOME",           "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                            "XDG_CACHE_HOME", "XDG_STATE_HOME",  "XDG_RUNTIME_DIR"};
}

TempHome::TempHome() {
    if (!dir_.isValid())
        throw std::runtime_error("cannot create temporary home");
    for (const auto& name : kVars) {
        // Unset is kept apart from set but empty, so the destructor can unset the variable again.
        saved_[name] = qEnvironmentVariableIsSet(name.constData())
                           ? std::optional<QByteArray>(qgetenv(name.constData()))
                           : std::nullopt;
    }
    const QString home = dir_.path();
    QDir(home).mkpath(".config");
    QDir(home).mkpath(".local/share");
    QDir(home).mkpath(".cache");
    QDir(home).mkpath(".local/state");
    QDir(home).mkpath("run");
    // The XDG rules want the runtime folder open to its owner alone, mode 0700.
    QFile::setPermissions(home + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + "/.config").toUtf8());
    qputenv("XDG_DATA_HOME", (home + "/.local/share").toUtf8());
    qputenv("XDG_CACHE_HOME", (home + "/.cache").toUtf8());
    qputenv("XDG_STATE_HOME", (home + "/.local/state").toUtf8());
    qputenv("XDG_RUNTIME_DIR", (home + "/run").toUtf8());
}

TempHome::~TempHome() {
    for (const auto& [name, value] : saved_) {
        if (value)
            qputenv(name.constData(), *value);
        else
            qunsetenv(name.constData());
    }
}

// A file that cannot be opened gives the same result as an empty one.
QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

void writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + path.toStdString());
    f.write(data);
}

} // namespace qvtest
