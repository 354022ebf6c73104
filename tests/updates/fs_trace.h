#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace qvtest {

// The environment that preloads the updates' file-system shim into a process and its
// children: its renames and folder syncs traced to `tracePath` (when not empty), and the
// one-step exchange failing with `exchangeErrno` ("EINVAL", "EXDEV"..., when not empty).
QProcessEnvironment withFsShim(QProcessEnvironment env, const QString& tracePath,
                               const QString& exchangeErrno = {});

// The renames (and exchanges) of a trace that move a name from one folder to another and are
// not followed, before the next rename, by a sync of both folders: after a power loss such a
// rename may be undone while what came after it stands.
QStringList renamesWithoutSync(const QString& tracePath);
// How many renames or exchanges the trace holds whose two names are in different folders.
int crossFolderRenames(const QString& tracePath);

} // namespace qvtest
