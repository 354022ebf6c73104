/*
 * Repairs what an interrupted update left behind, working from the staging folders that
 * stagingFolders accepts by name, owner and mode. For the runtime, the journal in such a folder
 * tells whether the new package had passed its check; if not, the parked one is renamed back. For
 * skills, a parked folder goes back when its name is free. Both recoveries return only the folders
 * whose content is no longer needed, and recoverAtStart hands those to removeLeftovers in the
 * background once the renames are finished.
 */
#include "updates/UpdateRecovery.h"

#include "app/Paths.h"
#include "platform/AtomicFile.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRuntimeTag = "BundleUpdater";
constexpr const char* kSkillsTag = "SkillsUpdater";
const QString kJournalName = QStringLiteral("journal.json");

// These texts are what the journal stores and what a later start compares exactly; after a change
// to one, readJournal rejects journals that hold the old text.
constexpr std::array<std::pair<UpdateRecovery::Step, const char*>, 4> kStepNames{{
    {UpdateRecovery::Step::verified, "verified"},
    {UpdateRecovery::Step::parked, "parked"},
    {UpdateRecovery::Step::inPlace, "inPlace"},
    {UpdateRecovery::Step::passed, "passed"},
}};

QString stepName(UpdateRecovery::Step step) {
    for (const auto& [value, name] : kStepNames)
        if (value == step)
            return QString::fromLatin1(name);
    return {};
}

std::optional<UpdateRecovery::Step> stepNamed(const QString& text) {
    for (const auto& [value, name] : kStepNames)
        if (text == QLatin1String(name))
            return value;
    return std::nullopt;
}

// lstat: a link counts as present but is never taken for the folder it points to.
bool lexists(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

bool isRealFolder(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

QStringList entriesOf(const QString& dir) {
    // Hidden brings in names that begin with a dot, and System brings in broken links, which QDir
    // would otherwise omit.
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

bool UpdateRecovery::renameSynced(const QString& from, const QString& to, QString* error) {
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        // errno is saved before the text conversion can change it and set again before returning,
        // because the renameSynced wrapper in SkillsUpdater.cpp builds its exception from it.
        const int code = errno;
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(code));
        errno = code;
        return false;
    }
    const QString fromParent = QFileInfo(from).absolutePath();
    const QString toParent = QFileInfo(to).absolutePath();
    // The return value speaks for the rename alone. A move out of a staging folder changes two
    // parents, so both are synced; a rename within one folder needs one sync.
    syncFolder(fromParent);
    if (toParent != fromParent)
        syncFolder(toParent);
    return true;
}

bool UpdateRecovery::writeJournal(const QString& stagingDir, const Journal& journal) {
    QJsonObject object;
    object.insert("version", journal.version);
    object.insert("step", stepName(journal.step));
    return writeFileAtomically(stagingDir + "/" + kJournalName,
                               QJsonDocument(object).toJson(QJsonDocument::Compact),
                               kOwnerOnlyFileMode);
}

std::optional<UpdateRecovery::Journal> UpdateRecovery::readJournal(const QString& stagingDir) {
    QFile file(stagingDir + "/" + kJournalName);
    // A journal is a few dozen bytes; anything larger is not one.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 4096)
        return std::nullopt;
    // Broken JSON gives an empty object, whose step matches no name, so it ends as nullopt. A
    // known step without a version is still accepted, with an empty version.
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    const std::optional<Step> step = stepNamed(object.value("step").toString());
    if (!step)
        return std::nullopt;
    return Journal{object.value("version").toString(), *step};
}

QStringList UpdateRecovery::stagingFolders(const QString& dir, const QString& prefix) {
    // mkdtemp fills its six X with letters and digits, so with prefix "p" the name "p-aB3x9Z" fits
    // and "p-aB3x9" does not. The prefix is escaped so that a dot in it matches only a dot.
    const QRegularExpression shape("^" + QRegularExpression::escape(prefix) + "-[A-Za-z0-9]{6}$");
    QStringList folders;
    for (const QString& name : entriesOf(dir)) {
        if (!shape.match(name).hasMatch())
            continue;
        const QString path = dir + "/" + name;
        const auto leave = [&](const QString& why) {
            logLine("Updates", "leaving " + path + " alone: " + why);
        };
        // Accepted folders are later deleted with their content, hence the checks on the entry
        // itself. Mode 0775 contains the group write bit 0020, so that folder is left and logged
        // as "0775"; 0755 passes.
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
            leave(QString::fromLocal8Bit(std::strerror(errno)));
        } else if (!S_ISDIR(info.st_mode)) {
            leave(S_ISLNK(info.st_mode) ? QStringLiteral("it is a link, not a folder")
                                        : QStringLiteral("it is not a folder"));
        } else if (info.st_uid != ::geteuid()) {
            leave("it belongs to another user (uid " + QString::number(info.st_uid) + ")");
        } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            // An update makes its folder 0700; one others can write in may hold their files.
            leave("others may write in it (mode " +
                  QString::number(info.st_mode & 07777, 8).rightJustified(4, '0') + ")");
        } else {
            folders << path;
        }
    }
    return folders;
}

QStringList UpdateRecovery::recoverRuntime(const QString& runtimePackageDir) {
    const QString parent = QFileInfo(runtimePackageDir).absolutePath();
    QStringList leftovers;
    for (const QString& folder : stagingFolders(parent, runtimeStagingPrefix)) {
        const std::optional<Journal> journal = readJournal(folder);
        const QString what = journal ? "the runtime update to " + journal->version
                                     : QStringLiteral("a runtime update");
        const QString previous = folder + "/previous";
        if (journal && journal->step == Step::passed) {
            logLine(kRuntimeTag, what + " had passed its check; removing what it left");
            leftovers << folder;
            continue;
        }
        // This test does not depend on the journal: with a real "previous" folder and a missing or
        // unreadable journal, the package is still put back.
        if (!isRealFolder(previous)) {
            // The old package was never moved, or is back already: nothing to undo.
            leftovers << folder;
            continue;
        }
        // Never passed its check: the parked package goes back, whatever stands in its place.
        QString error;
        if (lexists(runtimePackageDir)) {
            const QString aside = folder + "/broken";
            std::error_code ignored;
            // An earlier recovery may have been cut short after filling "broken", and rename
            // cannot replace a folder that has content.
            fs::remove_all(QFile::encodeName(aside).toStdString(), ignored);
            if (!renameSynced(runtimePackageDir, aside, &error)) {
                logLine(kRuntimeTag, "cannot undo " + what + ": " + error);
                // Skipping the append keeps this folder, and the parked package in it, out of
                // removeLeftovers; the next start tries again.
                continue;
            }
        }
        if (!renameSynced(previous, runtimePackageDir, &error)) {
            logLine(kRuntimeTag, "cannot put the previous runtime back: " + error);
            continue;
        }
        logLine(kRuntimeTag, what + " was cut short before its check passed (last step: " +
                                 (journal ? stepName(journal->step) : QStringLiteral("unknown")) +
                                 "); the previous runtime is back");
        leftovers << folder;
    }
    return leftovers;
}

QStringList UpdateRecovery::recoverSkills(const QString& skillsDir) {
    QStringList leftovers;
    for (const QString& folder : stagingFolders(skillsDir, skillsStagingPrefix)) {
        // A skill moved aside where the file system cannot exchange two folders in one step:
        // when the new one did not take its place, the old one goes back.
        bool keep = false;
        const QString parked = folder + "/old";
        if (isRealFolder(parked)) {
            for (const QString& name : entriesOf(parked)) {
                const QString target = skillsDir + "/" + name;
                // A taken name means the new skill arrived or the old one is already back, so the
                // parked copy may go with the folder.
                if (lexists(target))
                    continue;
                QString error;
                if (renameSynced(parked + "/" + name, target, &error)) {
                    logLine(kSkillsTag,
                            "put the skill " + name + " back after an interrupted update");
                } else {
                    logLine(kSkillsTag, "cannot put the skill " + name + " back: " + error);
                    // One skill that cannot go back keeps the whole folder, since deleting it
                    // would delete that skill's parked copy.
                    keep = true;
                }
            }
        }
        if (!keep)
            leftovers << folder;
    }
    return leftovers;
}

void UpdateRecovery::removeLeftovers(const QStringList& folders) {
    for (const QString& folder : folders) {
        std::error_code error;
        // "previous" goes first, while the journal still stands. Were the journal deleted first
        // and the process killed, the next start would find "previous" without a passed step and
        // put a half-deleted package back. If this removal fails, the rest stays for the same
        // reason; a missing "previous" is no error.
        fs::remove_all(QFile::encodeName(folder + "/previous").toStdString(), error);
        if (!error)
            fs::remove_all(QFile::encodeName(folder).toStdString(), error);
        if (error)
            logLine("Updates", "cannot remove " + folder + ": " +
                                   QString::fromLocal8Bit(error.message().c_str()));
        else
            logLine("Updates", "removed the leftovers of an interrupted update: " + folder);
    }
}

void UpdateRecovery::recoverAtStart() {
    // The renames finish before this call returns; only the deletion is deferred. If that is cut
    // short, the next start lists the remaining folders again.
    const QStringList leftovers =
        recoverRuntime(Paths::runtimePackageDir()) + recoverSkills(Paths::skillsDir());
    if (leftovers.isEmpty())
        return;
    dispatch::onGlobal(dispatch::Qos::Utility, [leftovers] { removeLeftovers(leftovers); });
}

} // namespace qv
