/*
 * Puts skill folders from a downloaded archive or from the shipped resources into the skills
 * folder. Both routes build complete folders in a Staging folder inside the skills folder, then
 * hand them one at a time to swapInto, which trades them with what they replace. An update run
 * goes download, unpack, swap, version stamp, and publishes progress and state on the way. Failed
 * renames and copies travel as filesystem_error up to the install function, which logs them and
 * stops; skills swapped before that stay swapped.
 */
#include "updates/SkillsUpdater.h"

#include "app/Paths.h"
#include "platform/AtomicFile.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "updates/ArchiveUnpacker.h"
#include "updates/BundleExchange.h"
#include "updates/UpdateDownload.h"
#include "updates/UpdateRecovery.h"
#include "updates/UpdateRun.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <utility>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTag = "SkillsUpdater";

fs::path native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// The skill folders an archive or the shipped resources hold: top-level folders (never
// links) whose names do not begin with ".".
QStringList skillFolders(const QString& dir) {
    QStringList folders;
    for (const QString& name : QDir(dir).entryList(
             QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDir::Name)) {
        if (!name.startsWith('.') && fs::is_directory(fs::symlink_status(native(dir + "/" + name))))
            folders << name;
    }
    return folders;
}

// A rename between two folders, both synced before the next step.
void renameSynced(const fs::path& from, const fs::path& to) {
    if (!UpdateRecovery::renameSynced(QFile::decodeName(from.c_str()),
                                      QFile::decodeName(to.c_str()), nullptr))
        throw fs::filesystem_error("rename", from, to,
                                   std::error_code(errno, std::generic_category()));
}

// Puts the complete folder `staged` in the place of `target` in one step where the file
// system can exchange two names; afterwards `staged` holds what stood there. Elsewhere the
// old one is moved to `parked` first, and the next start puts it back should a kill come
// between the two renames.
void swapInto(const fs::path& staged, const fs::path& target, const fs::path& parked) {
    // A dangling link counts as present here, because rename refuses to put a folder over anything
    // that is not a folder.
    if (!fs::exists(fs::symlink_status(target))) {
        renameSynced(staged, target);
        return;
    }
    const bundle_exchange::Result swapped =
        bundle_exchange::exchange(staged.c_str(), target.c_str());
    if (swapped.outcome == bundle_exchange::Outcome::exchanged)
        return;
    // Only an outcome that is neither exchanged nor failed goes on to the two renames below.
    if (swapped.outcome == bundle_exchange::Outcome::failed)
        throw fs::filesystem_error("exchange", staged, target,
                                   std::error_code(swapped.error, std::generic_category()));
    fs::create_directories(parked.parent_path());
    renameSynced(target, parked);
    try {
        renameSynced(staged, target);
    } catch (const fs::filesystem_error&) {
        // The target name is empty at this point, so the old skill is moved back before the error
        // goes on. The bare throw passes on the error of the rename that failed first.
        UpdateRecovery::renameSynced(QFile::decodeName(parked.c_str()),
                                     QFile::decodeName(target.c_str()), nullptr);
        throw;
    }
}

// A run's hidden folder in the skills folder: what is copied or unpacked is complete there
// before it replaces a skill, and a kill leaves it for the next start to remove.
class Staging {
public:
    // The staging folder sits inside the skills folder because rename cannot cross file systems.
    // made() runs first since mkdtemp creates no missing parents; if that fails, isValid() is
    // false.
    explicit Staging(const QString& skillsDir)
        : skillsDir_(skillsDir), work_(made(skillsDir), UpdateRecovery::skillsStagingPrefix) {}
    bool isValid() const { return work_.isValid(); }
    QString filePath(const QString& name) const { return work_.filePath(name); }
    QString staged() const { return work_.filePath("new"); }

    // Swaps the staged folder `name` in; the old one, if any, goes with the staging folder.
    void swap(const QString& name) {
        // For a skill named "notes", new/notes moves into the skills folder. The old copy ends up
        // in new/notes after an exchange, or in old/notes after two renames; recoverSkills looks
        // in "old" and takes the skill's name from there.
        swapInto(native(staged() + "/" + name), native(skillsDir_ + "/" + name),
                 native(work_.filePath("old/" + name)));
    }

private:
    static QString made(const QString& dir) {
        QDir().mkpath(dir);
        return dir;
    }

    QString skillsDir_;
    PrivateWorkDir work_;
};

// Unpacks the archive into the staging folder and swaps each of its skill folders in.
bool installFromArchive(const QString& archivePath, Staging& staging,
                        const std::function<void(const QString&)>& reached) {
    if (!staging.isValid()) {
        logLine(kTag, "❌ 创建临时目录失败");
        return false;
    }
    QDir().mkpath(staging.staged());
    if (auto failure = ArchiveUnpacker::unpack(ArchiveUnpacker::Format::tarGz, archivePath,
                                               staging.staged())) {
        logLine(kTag, "❌ tar 解压失败: " + *failure);
        return false;
    }
    if (reached)
        reached("unpacked");
    try {
        int installed = 0;
        // The list is complete before the first swap: after an exchange the staged name holds the
        // old skill, which a later listing would find again. An archive without skill folders logs
        // 0 and returns true.
        for (const QString& name : skillFolders(staging.staged())) {
            staging.swap(name);
            ++installed;
            if (reached)
                reached("swapped");
        }
        logLine(kTag, "✅ Skills 安装完成，共 " + QString::number(installed) + " 个");
        return true;
    } catch (const fs::filesystem_error& error) {
        // Nothing is rolled back: if the second of three skills fails, the first stays new and the
        // third stays as it was.
        logLine(kTag, "❌ 安装 skills 失败: " + QString::fromLocal8Bit(error.what()));
        return false;
    }
}

} // namespace

// The instance is never deleted, so a run still going on another thread at exit does not lose it.
SkillsUpdater& SkillsUpdater::shared() {
    static SkillsUpdater* const instance = new SkillsUpdater(Paths::skillsDir());
    return *instance;
}

SkillsUpdater::SkillsUpdater(QString skillsDir, std::function<void(const QString&)> reachedStep)
    : skillsDir_(std::move(skillsDir)), reachedStep_(std::move(reachedStep)) {}

// The offer is captured by value because the run goes on after this call returns; `this` is
// captured bare, so the object must outlive the run.
bool SkillsUpdater::performUpdate(const VersionInfo& offer, std::function<void()> done) {
    return startUpdateRun(
        running_, kTag, "a skills update", [this, offer] { performUpdateBlocking(offer); },
        std::move(done));
}

void SkillsUpdater::performUpdateBlocking(const VersionInfo& offer) {
    progress.set(0.0);
    state.set({UpdatePhase::downloading, {}});
    Staging staging(skillsDir_);
    if (!staging.isValid()) {
        state.set(UpdateState::failedWith(UpdateDownload::downloadFailedPrefix +
                                          "no private folder for the download"));
        return;
    }
    const QString archive = staging.filePath("skills.tar.gz");
    // std::exchange returns the earlier value, so only the first progress report announces
    // "downloading"; without an announced length there is no report and no such step. The download
    // fills the first 0.55 of the bar: half transferred shows as 0.275.
    bool downloading = false;
    if (auto failure = UpdateDownload::fetchVerified(offer, archive, [&](double fraction) {
            progress.set(fraction * 0.55);
            if (!std::exchange(downloading, true) && reachedStep_)
                reachedStep_("downloading");
        })) {
        state.set(UpdateState::failedWith(*failure));
        return;
    }
    if (reachedStep_)
        reachedStep_("verified");
    state.set({UpdatePhase::installing, {}});
    progress.set(0.6);
    if (!installFromArchive(archive, staging, reachedStep_)) {
        state.set(UpdateState::failedWith(QStringLiteral("解压安装失败")));
        return;
    }
    // Stamped only after every swap has succeeded, so a run that stopped halfway keeps the old
    // version on record. A stamp that cannot be written is logged and the run still ends as done.
    writeSkillsVersion(skillsDir_, offer.version);
    progress.set(1.0);
    state.set({UpdatePhase::done, {}});
}

bool SkillsUpdater::installSkillsBundle(const QString& archivePath, const QString& skillsDir) {
    Staging staging(skillsDir);
    return installFromArchive(archivePath, staging, {});
}

void SkillsUpdater::installBundledSkills() {
    installBundledSkills(Bundle::resourcesDir() + "/workspace-templates/skills",
                         Paths::skillsDir());
}

void SkillsUpdater::installBundledSkills(const QString& sourceDir, const QString& skillsDir) {
    if (!QDir(sourceDir).exists()) {
        logLine(kTag, "installBundledSkills: no bundled skills at " + sourceDir);
        return;
    }
    Staging staging(skillsDir);
    if (!staging.isValid()) {
        logLine(kTag, "installBundledSkills stopped: no staging folder in " + skillsDir);
        return;
    }
    try {
        int copied = 0;
        // Each copy is complete before it replaces the skill: links are copied as links.
        for (const QString& name : skillFolders(sourceDir)) {
            // fs::copy creates the skill's own folder but not its parents. A copy that fails
            // throws before the swap, so a partial one stays in staging.
            fs::create_directories(native(staging.staged()));
            fs::copy(native(sourceDir + "/" + name), native(staging.staged() + "/" + name),
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            staging.swap(name);
            ++copied;
        }
        logLine(kTag, "installBundledSkills: " + QString::number(copied) + " skills installed");
    } catch (const fs::filesystem_error& error) {
        logLine(kTag, "installBundledSkills stopped: " + QString::fromLocal8Bit(error.what()));
    }
}

std::optional<QString> SkillsUpdater::installedSkillsVersion() {
    return installedSkillsVersion(Paths::skillsDir());
}

std::optional<QString> SkillsUpdater::installedSkillsVersion(const QString& skillsDir) {
    QFile file(skillsDir + "/.version");
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The decoder does its work when the result becomes a QString, so hasError() means something
    // only after this line.
    const QString text = decoder.decode(file.readAll());
    if (decoder.hasError())
        return std::nullopt;
    // A stamp of "1.2.0" with a line break reads as "1.2.0"; an empty file gives an empty string,
    // not nullopt.
    return text.trimmed();
}

void SkillsUpdater::writeSkillsVersion(const QString& version) {
    writeSkillsVersion(Paths::skillsDir(), version);
}

void SkillsUpdater::writeSkillsVersion(const QString& skillsDir, const QString& version) {
    QDir().mkpath(skillsDir);
    if (!writeFileAtomically(skillsDir + "/.version", version.toUtf8()))
        logLine(kTag, "cannot write the skills version stamp");
}

} // namespace qv
