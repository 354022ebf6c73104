#pragma once

#include "platform/Observable.h"
#include "updates/UpdateState.h"
#include "updates/VersionInfo.h"

#include <QString>
#include <atomic>
#include <functional>
#include <optional>

namespace qv {

// The agent's skill folders: the shipped ones copied at install time, and a newer skills
// bundle from the version manifest installed silently.
class SkillsUpdater {
public:
    static SkillsUpdater& shared();
    // `skillsDir` is where the skill folders and the version stamp live. Tests: `reachedStep`
    // is told each named step as the run reaches it ("downloading", "verified", "unpacked",
    // and "swapped" after each skill folder).
    explicit SkillsUpdater(QString skillsDir,
                           std::function<void(const QString& step)> reachedStep = {});

    Observable<double> progress{0.0};
    Observable<UpdateState> state{UpdateState{}};

    // Runs the update off the main thread and calls `done` on the main thread when `state`
    // is `done` or `failed`. A second run while one is under way is refused (returns false,
    // `done` is not called).
    bool performUpdate(const VersionInfo& offer, std::function<void()> done = {});
    // The update itself, blocking; never on the main thread.
    void performUpdateBlocking(const VersionInfo& offer);

    // Unpacks the screened archive into a hidden folder beside the skills and swaps each of
    // its top-level skill folders in by rename, so a skill is always whole, old or new; true
    // when every folder was swapped. Blocking.
    static bool installSkillsBundle(const QString& archivePath, const QString& skillsDir);

    // Copies every skill folder shipped under the resources' "workspace-templates/skills" into
    // the profile's skills folder, replacing one of the same name by a swap of a complete
    // copy. Blocking; never fails
    // towards its caller: a problem ends it with a log line, keeping what was copied.
    static void installBundledSkills();
    static void installBundledSkills(const QString& sourceDir, const QString& skillsDir);

    // The stamp of the last skills bundle an update installed ("<skillsDir>/.version").
    static std::optional<QString> installedSkillsVersion();
    static std::optional<QString> installedSkillsVersion(const QString& skillsDir);
    static void writeSkillsVersion(const QString& version);
    static void writeSkillsVersion(const QString& skillsDir, const QString& version);

private:
    QString skillsDir_;
    std::function<void(const QString& step)> reachedStep_;
    std::atomic<bool> running_{false};
};

} // namespace qv
