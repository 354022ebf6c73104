/*
 * Tells whether the running bundle already sits in an Applications folder and, when it does not,
 * can copy it into the one below home. The place checks compare paths both as text and with links
 * resolved. The copy is prepared under a hidden name beside its destination, so the destination
 * itself changes only by renames within one folder. Nothing is remembered between calls: outcomes
 * go back as a bool, a failure text or an exit status. A copy started from an update's staging
 * folder takes a separate path, which passes the launch on to the settled application.
 */
#include "app/ApplicationMover.h"

#include "app/L10n.h"
#include "platform/Alerts.h"
#include "platform/Log.h"
#include "platform/ProcessRunner.h"
#include "runtime/CLIInstaller.h"
#include "updates/AppSwapRecovery.h"
#include "updates/AppUpdater.h"

#include <QFileInfo>
#include <QUuid>
#include <filesystem>
#include <system_error>

namespace qv {

namespace fs = std::filesystem;

namespace {

fs::path pathOf(const QString& text) {
    return fs::path(text.toStdString());
}

QString describe(const QString& what, const std::error_code& error) {
    return what + ": " + QString::fromStdString(error.message());
}

// With the target "/home/u/Applications/Foo" and the kind "old" this gives
// "/home/u/Applications/.Foo.old-" plus eight random hex digits. Staying in the target's folder
// lets a rename swap it in, and the random part keeps it apart from leftovers of earlier runs.
QString siblingName(const QString& target, const char* kind) {
    const QFileInfo info(target);
    return info.absolutePath() + "/." + info.fileName() + "." + kind + "-" +
           QUuid::createUuid().toString(QUuid::Id128).left(8);
}

// The path with every link resolved, or the path as given when it does not exist.
QString canonical(const QString& path) {
    if (path.isEmpty())
        return path;
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? QFileInfo(path).absoluteFilePath() : resolved;
}

} // namespace

bool ApplicationMover::isInApplicationsFolder(const QString& bundlePath, const QString& home) {
    // Has to come first: a staging folder below "/Applications" would pass the prefix tests that
    // follow.
    if (AppSwapRecovery::stagingFolderHolding(bundlePath))
        return false;
    const auto inside = [](const QString& path, const QString& folder) {
        // The added slash keeps "/Applications2/Foo" from counting as inside "/Applications".
        return path.startsWith(folder + "/");
    };
    if (inside(bundlePath, "/Applications") || inside(bundlePath, home + "/Applications"))
        return true;
    // The running bundle's path comes with its links resolved, while HOME (or the folder
    // below it) may reach the same place through a link: the resolved forms decide, or the
    // copy would be moved over itself at every start.
    const QString bundle = canonical(bundlePath);
    return inside(bundle, canonical("/Applications")) ||
           inside(bundle, canonical(home + "/Applications"));
}

bool ApplicationMover::isSameBundle(const QString& source, const QString& target) {
    return canonical(source) == canonical(target);
}

QString ApplicationMover::targetFor(const QString& bundlePath, const QString& home) {
    return home + "/Applications/" + QFileInfo(bundlePath).fileName();
}

std::optional<QString> ApplicationMover::replace(const QString& source, const QString& target) {
    std::error_code error;
    const fs::path to = pathOf(target);
    fs::create_directories(to.parent_path(), error);
    if (error)
        return describe("cannot create " + QFileInfo(target).absolutePath(), error);

    const fs::path incoming = pathOf(siblingName(target, "incoming"));
    // The slow step, done before the target is touched, so a failure here leaves the old copy as
    // it was. Links inside the bundle are copied as links, not as the files they point to.
    fs::copy(pathOf(source), incoming,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (error) {
        // A second error code, so the clean-up does not overwrite the error about to be described.
        std::error_code ignored;
        fs::remove_all(incoming, ignored);
        return describe("cannot copy " + source, error);
    }

    // The link itself is looked at, so even a dangling link at the target counts as an old copy
    // and is moved aside.
    const bool hadOld = fs::symlink_status(to, error).type() != fs::file_type::not_found;
    const fs::path old = pathOf(siblingName(target, "old"));
    if (hadOld) {
        // A folder cannot be renamed onto one that has content, so the old copy has to leave its
        // name first.
        fs::rename(to, old, error);
        if (error) {
            std::error_code ignored;
            fs::remove_all(incoming, ignored);
            return describe("cannot move the old copy aside", error);
        }
    }
    fs::rename(incoming, to, error);
    if (error) {
        const QString failure = describe("cannot put the new copy in place", error);
        std::error_code ignored;
        // The rollback's own error is dropped: the caller hears why the swap failed.
        if (hadOld)
            fs::rename(old, to, ignored);
        fs::remove_all(incoming, ignored);
        return failure;
    }
    // The new copy is in place by now, so an old one that cannot be deleted is only logged and the
    // result is still success.
    if (hadOld) {
        fs::remove_all(old, error);
        if (error)
            logLine("AppDelegate", "the old copy stays at " + QString::fromStdString(old.string()) +
                                       ": " + QString::fromStdString(error.message()));
    }
    return std::nullopt;
}

int ApplicationMover::handOverFromStagingFolder(const QString& bundlePath,
                                                const QStringList& arguments) {
    const std::optional<QString> standing =
        AppSwapRecovery::settleForStagedCopy(bundlePath, CLIInstaller::currentUpdateMarkerPath(),
                                             AppUpdater::defaultFailureRecordPath());
    // Status 0 needs both a settled application and a successful start of it; either one missing
    // leads to the alert.
    if (standing &&
        ProcessRunner::openApplication(*standing + "/Contents/MacOS/Quorvane", arguments)) {
        logLine("AppDelegate", "handed over to " + *standing);
        return 0;
    }
    const QString why = standing ? "cannot start " + *standing
                                 : "no whole application could be put back beside " +
                                       AppSwapRecovery::applicationsDirFor(bundlePath);
    logLine("AppDelegate", "❌ " + why);
    L10n::initializeLanguage();
    Alerts::run({L10n::tr("alert.install_failed"),
                 L10n::format("alert.install_failed_msg", why),
                 {L10n::tr("alert.ok")},
                 AlertStyle::Critical});
    return 1;
}

} // namespace qv
