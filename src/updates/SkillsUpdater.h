#pragma once

#include <QString>

namespace qv {

class SkillsUpdater {
public:
    SkillsUpdater() = delete;

    // Copies every skill folder shipped under the resources' "workspace-templates/skills" into
    // the profile's skills folder, replacing one of the same name. Blocking; never fails
    // towards its caller: a problem ends it with a log line, keeping what was copied.
    static void installBundledSkills();
    static void installBundledSkills(const QString& sourceDir, const QString& skillsDir);
};

} // namespace qv
