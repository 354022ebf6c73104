/*
 * Turns what a failed dashboard process left behind into a cause, a detail line and the text of an
 * alert. The error output is split into trimmed lines and searched for known phrases, cause by
 * cause; if none is found, the last line that reads as a failure supplies the detail, and the exit
 * status does when nothing readable is left. The other two factories fill the same struct without
 * parsing. informativeText works from the struct's fields alone, so the cause set here decides
 * which advice the alert gives.
 */
#include "app/DashboardStartFailure.h"

#include "app/L10n.h"

#include <QList>
#include <QRegularExpression>
#include <QStringList>
#include <vector>

namespace qv {

namespace {

// Beyond this the detail is cut: the engine's lines can be long, the alert is not a log.
constexpr qsizetype kDetailChars = 400;

QString clipped(const QString& text) {
    // The ellipsis comes on top of the limit, so a cut text is 401 units long.
    return text.size() > kDetailChars ? text.left(kDetailChars) + QStringLiteral("…") : text;
}

const QRegularExpression& enginePrefix() {
    // Strips a leading log tag: "[12:34:0101/101010.1:ERROR:a.cc(5)] no display" becomes "no
    // display". Anchored at the start, so brackets further along the line stay.
    static const QRegularExpression prefix(QStringLiteral("^\\[[0-9:/.]+:[A-Z]+:[^\\]]*\\]\\s*"));
    return prefix;
}

// The last line of the error output that reads as a failure, else its last line.
QString failureLine(const QStringList& lines) {
    static const QRegularExpression failure(
        QStringLiteral("error|fatal|fail|cannot|can't|could not|not supported|no such"),
        QRegularExpression::CaseInsensitiveOption);
    QString line;
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (it->isEmpty())
            continue;
        // Going backwards, the first line that isn't empty is the fallback, kept in case no line
        // matches.
        if (line.isEmpty())
            line = *it;
        if (it->contains(failure))
            return *it;
    }
    return line;
}

struct Known {
    DashboardStartFailure::Cause cause;
    QStringList phrases;
};

// In this order: a display that cannot be opened also fails the platform plugin's load.
const std::vector<Known>& known() {
    using Cause = DashboardStartFailure::Cause;
    static const std::vector<Known> causes{
        {Cause::noDisplay,
         {"could not connect to display", "cannot open display", "failed to create wl_display"}},
        {Cause::missingLibrary,
         {"cannot open shared object file", "could not load the qt platform plugin"}},
        {Cause::rootWithoutSandboxSwitch, {"as root without --no-sandbox"}},
        {Cause::sandboxRefused,
         {"no usable sandbox", "failed to move to new namespace", "FATAL:credentials.cc",
          "setuid_sandbox"}},
    };
    return causes;
}

} // namespace

DashboardStartFailure DashboardStartFailure::fromErrorOutput(const QByteArray& errorOutput,
                                                             int exitStatus) {
    QStringList raw;
    for (const QByteArray& written : errorOutput.split('\n'))
        raw << QString::fromUtf8(written).trimmed();
    const auto plain = [](QString line) { return line.remove(enginePrefix()); };

    DashboardStartFailure failure;
    // The line that names a known cause is not always the last that reads as a failure (the
    // engine's own trap follows the sandbox's message).
    for (const Known& cause : known())
        for (const QString& line : raw)
            for (const QString& phrase : cause.phrases)
                if (failure.cause == Cause::other && line.contains(phrase, Qt::CaseInsensitive)) {
                    // Leaving Cause::other is what ends the search, as the condition above then
                    // fails for every later phrase. Table order therefore beats line order: a
                    // display phrase on the fifth line wins over a plugin phrase on the second.
                    // The raw line is matched because "FATAL:credentials.cc" can sit in the tag
                    // that plain() removes.
                    failure.cause = cause.cause;
                    failure.detail = clipped(plain(line));
                }
    if (failure.cause == Cause::missingLibrary) {
        static const QRegularExpression library(
            QStringLiteral("([^\\s:/()]+\\.so[0-9.]*): cannot open shared object file"));
        // "libfoo.so.1: cannot open shared object file" gives "libfoo.so.1". The plugin phrase
        // names no file, so the capture is empty and informativeText gives the plugin advice
        // instead.
        failure.library = library.match(failure.detail).captured(1);
    }
    if (failure.cause == Cause::other) {
        const QString line = plain(failureLine(raw));
        // Empty output with exit status 127 gives "status 127"; so does a line that held nothing
        // but the engine's tag.
        failure.detail = clipped(
            line.isEmpty() ? QStringLiteral("status ") + QString::number(exitStatus) : line);
    }
    return failure;
}

DashboardStartFailure DashboardStartFailure::notStarted(const QString& error) {
    DashboardStartFailure failure;
    // The cause stays at its default, other, so the alert uses the general text around this
    // detail.
    failure.detail = clipped(error);
    return failure;
}

DashboardStartFailure DashboardStartFailure::notAnswered(const QString& seen) {
    DashboardStartFailure failure;
    failure.cause = Cause::notAnswering;
    failure.detail = seen;
    return failure;
}

QString DashboardStartFailure::informativeText() const {
    QString advice;
    switch (cause) {
    case Cause::rootWithoutSandboxSwitch:
        advice = L10n::tr("dashboard.cause_root");
        break;
    case Cause::sandboxRefused:
        advice = L10n::tr("dashboard.cause_sandbox");
        break;
    case Cause::noDisplay:
        advice = L10n::tr("dashboard.cause_display");
        break;
    case Cause::missingLibrary:
        advice = library.isEmpty() ? L10n::tr("dashboard.cause_platform_plugin")
                                   : L10n::format("dashboard.cause_library", library);
        break;
    case Cause::notAnswering:
        advice = L10n::tr("dashboard.cause_not_answering");
        break;
    case Cause::other:
        // This text takes the detail as its argument, so it returns before the detail would be
        // appended again.
        return L10n::format("dashboard.cannot_start_msg", detail);
    }
    return advice + QStringLiteral("\n\n") + detail;
}

} // namespace qv
