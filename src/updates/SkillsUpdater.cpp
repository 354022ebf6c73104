#include "updates/SkillsUpdater.h"

#include "app/Paths.h"
#include "platform/Bundle.h"
#include "platform/Log.h"

#include <QDir>
#include <QFile>
#include <filesystem>

namespace qv {

namespace fs = std::filesystem;

void SkillsUpdater::installBundledSkills() {
    installBundledSkills(Bundle::resourcesDir() + "/workspace-templates/skills",
                         Paths::skillsDir());
}

void SkillsUpdater::installBundledSkills(const QString& sourceDir, const QString& skillsDir) {
    const QDir source(sourceDir);
    if (!source.exists()) {
        logLine("SkillsUpdater", "installBundledSkills: no bundled skills at " + sourceDir);
        return;
    }
    int copied = 0;
    try {
        fs::create_directories(QFile::encodeName(skillsDir).toStdString());
        const QStringList names =
            source.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString& name : names) {
            if (name.startsWith('.'))
                continue;
            const fs::path from = QFile::encodeName(source.filePath(name)).toStdString();
            const fs::path to = QFile::encodeName(skillsDir + "/" + name).toStdString();
            fs::remove_all(to);
            fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            ++copied;
        }
    } catch (const fs::filesystem_error& error) {
        logLine("SkillsUpdater", "installBundledSkills stopped after " + QString::number(copied) +
                                     " skills: " + QString::fromLocal8Bit(error.what()));
        return;
    }
    logLine("SkillsUpdater",
            "installBundledSkills: " + QString::number(copied) + " skills installed");
}

} // namespace qv
