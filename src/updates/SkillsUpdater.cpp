#include "updates/SkillsUpdater.h"

#include "app/Paths.h"
#include "platform/AtomicFile.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "updates/ArchiveUnpacker.h"
#include "updates/UpdateDownload.h"
#include "updates/UpdateRun.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>
#include <filesystem>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTag = "SkillsUpdater";

fs::path native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// Copies each top-level folder of `sourceDir` whose name does not begin with "." into
// `skillsDir`, replacing a folder of that name; links are copied as links, never followed.
int copySkillFolders(const QString& sourceDir, const QString& skillsDir) {
    fs::create_directories(native(skillsDir));
    const QStringList names = QDir(sourceDir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    int copied = 0;
    for (const QString& name : names) {
        if (name.startsWith('.'))
            continue;
        const fs::path from = native(sourceDir + "/" + name);
        if (!fs::is_directory(fs::symlink_status(from)))
            continue;
        const fs::path to = native(skillsDir + "/" + name);
        fs::remove_all(to);
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        ++copied;
    }
    return copied;
}

} // namespace

SkillsUpdater& SkillsUpdater::shared() {
    static SkillsUpdater* const instance = new SkillsUpdater(Paths::skillsDir());
    return *instance;
}

SkillsUpdater::SkillsUpdater(QString skillsDir) : skillsDir_(std::move(skillsDir)) {}

bool SkillsUpdater::performUpdate(const VersionInfo& offer, std::function<void()> done) {
    return startUpdateRun(
        running_, kTag, "a skills update", [this, offer] { performUpdateBlocking(offer); },
        std::move(done));
}

void SkillsUpdater::performUpdateBlocking(const VersionInfo& offer) {
    progress.set(0.0);
    state.set({UpdatePhase::downloading, {}});
    const PrivateWorkDir work;
    if (!work.isValid()) {
        state.set(UpdateState::failedWith(UpdateDownload::downloadFailedPrefix +
                                          "no private folder for the download"));
        return;
    }
    const QString archive = work.filePath("skills.tar.gz");
    if (auto failure = UpdateDownload::fetchVerified(
            offer, archive, [this](double fraction) { progress.set(fraction * 0.55); })) {
        state.set(UpdateState::failedWith(*failure));
        return;
    }
    state.set({UpdatePhase::installing, {}});
    progress.set(0.6);
    if (!installSkillsBundle(archive, skillsDir_)) {
        state.set(UpdateState::failedWith(QStringLiteral("解压安装失败")));
        return;
    }
    writeSkillsVersion(skillsDir_, offer.version);
    progress.set(1.0);
    state.set({UpdatePhase::done, {}});
}

bool SkillsUpdater::installSkillsBundle(const QString& archivePath, const QString& skillsDir) {
    const PrivateWorkDir work({}, "vantorix-skills");
    if (!work.isValid()) {
        logLine(kTag, "❌ 创建临时目录失败");
        return false;
    }
    if (auto failure =
            ArchiveUnpacker::unpack(ArchiveUnpacker::Format::tarGz, archivePath, work.path())) {
        logLine(kTag, "❌ tar 解压失败: " + *failure);
        return false;
    }
    try {
        const int copied = copySkillFolders(work.path(), skillsDir);
        logLine(kTag, "✅ Skills 安装完成，共 " + QString::number(copied) + " 个");
        return true;
    } catch (const fs::filesystem_error& error) {
        logLine(kTag, "❌ 安装 skills 失败: " + QString::fromLocal8Bit(error.what()));
        return false;
    }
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
    try {
        const int copied = copySkillFolders(sourceDir, skillsDir);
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
    const QString text = decoder.decode(file.readAll());
    if (decoder.hasError())
        return std::nullopt;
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
