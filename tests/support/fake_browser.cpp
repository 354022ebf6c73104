/*
 * Plays the browser with a shell script in a temporary folder, named in BROWSER. Script and object
 * share nothing but three files there: the script appends to them, and the methods read them
 * afresh on each call. The constructor changes this process's own environment, so a child inherits
 * the script only when started during the object's life.
 */
#include "support/fake_browser.h"

#include "support/temp_home.h"
#include "support/wait_until.h"

#include <QDir>
#include <QFile>
#include <csignal>
#include <stdexcept>

namespace qvtest {

namespace {
const QByteArray kVars[] = {"BROWSER", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP",
                            "DESKTOP_SESSION"};
}

FakeBrowser::FakeBrowser() {
    if (!dir_.isValid())
        throw std::runtime_error("cannot create the browser's folder");
    for (const auto& name : kVars) {
        // An unset variable is kept as nullopt, apart from one set to an empty value, so that the
        // destructor can bring back either state.
        saved_[name] = qEnvironmentVariableIsSet(name.constData())
                           ? std::optional<QByteArray>(qgetenv(name.constData()))
                           : std::nullopt;
        qunsetenv(name.constData());
    }
    // The script's sleep runs in the background because a shell puts off a trap until its
    // foreground command ends; `wait` is interrupted at once, so TERM takes effect without the 120
    // seconds passing.
    const QString script = dir_.filePath("browser.sh");
    const QString answers = "'" + dir_.filePath("answers") + "'";
    // Ended with TERM, it reports success, or the URL handler would try it again.
    writeFile(
        script,
        ("#!/bin/sh\n"
         "echo $$ >>'" +
         dir_.filePath("pids") +
         "'\n"
         "echo \"$*\" >>'" +
         dir_.filePath("runs") +
         "'\n"
         "case \"$1\" in\n"
         "  [Ff][Ii][Ll][Ee]:*) printf 'refused\\n\\n' >>" +
         answers +
         " ;;\n"
         "  *) if head=$(/usr/bin/curl --noproxy '*' -s -m 10 -o /dev/null -D - \"$1\"); then\n"
         "       printf '%s\\n\\n' \"$head\" | tr -d '\\r' >>" +
         answers +
         "\n"
         "     else printf 'failed\\n\\n' >>" +
         answers +
         "; fi ;;\n"
         "esac\n"
         "trap 'exit 0' TERM\n"
         "sleep 120 &\n"
         "echo $! >>'" +
         dir_.filePath("pids") +
         "'\n"
         "wait\n")
            .toUtf8());
    QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    qputenv("BROWSER", script.toUtf8());
}

FakeBrowser::~FakeBrowser() {
    // Only the browsers this object started (each shell, then its pause); the URL handler
    // waiting on each ends with it.
    for (const QByteArray& pid : readFile(dir_.filePath("pids")).split('\n')) {
        bool ok = false;
        const int value = pid.toInt(&ok);
        // kill() takes 0 for the caller's whole process group and -1 for every process it may
        // signal, so such values must not reach it.
        if (ok && value > 1)
            ::kill(value, SIGTERM);
    }
    for (const auto& [name, value] : saved_) {
        if (value)
            qputenv(name.constData(), *value);
        else
            qunsetenv(name.constData());
    }
}

QStringList FakeBrowser::runs() const {
    // A run without arguments writes an empty line, which is skipped and so not counted.
    return QString::fromUtf8(readFile(dir_.filePath("runs"))).split('\n', Qt::SkipEmptyParts);
}

bool FakeBrowser::waitForRuns(int count, int timeoutMs) const {
    return waitUntil([&] { return runs().size() >= count; }, timeoutMs);
}

QList<QByteArray> FakeBrowser::answers() const {
    // Each head ends with an empty line.
    QList<QByteArray> heads;
    QByteArray current;
    for (const QByteArray& line : readFile(dir_.filePath("answers")).split('\n')) {
        if (!line.isEmpty()) {
            current += line + '\n';
            continue;
        }
        // The file's last newline yields one more empty piece: "A\nB\n\nrefused\n\n" gives
        // "A\nB\n" and "refused\n", and no empty head after them.
        if (!current.isEmpty())
            heads << current;
        current.clear();
    }
    // Text left in `current` is a head whose empty line is not written yet; a later call returns
    // it whole.
    return heads;
}

bool FakeBrowser::waitForAnswers(int count, int timeoutMs) const {
    return waitUntil([&] { return answers().size() >= count; }, timeoutMs);
}

QStringList processesWhoseCommandLineHolds(const QByteArray& text) {
    QStringList pids;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (entry.isEmpty() || !entry[0].isDigit())
            continue;
        // The kernel separates arguments with NUL bytes here, so `text` with a blank between two
        // arguments does not match.
        if (readFile("/proc/" + entry + "/cmdline").contains(text))
            pids << entry;
    }
    return pids;
}

} // namespace qvtest
