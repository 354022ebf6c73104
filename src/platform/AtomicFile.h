#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <sys/types.h>

namespace qv {

// Replaces `path` with `data` through a temporary file in the same folder and a rename, so
// readers see the old or the new content, never a part. With `mode`, the file has that mode
// from its creation on (a secret is never readable by others, not even briefly).
bool writeFileAtomically(const QString& path, const QByteArray& data,
                         std::optional<mode_t> mode = std::nullopt);

inline constexpr mode_t kOwnerOnlyFileMode = 0600;

// The content of `path` when it is a regular file no larger than `maxBytes` (and, with
// `ownerOnly`, this user's); none otherwise. A link in its place is never followed and a pipe
// never waited on: for files in folders others can write to, or that a kill may leave odd.
std::optional<QByteArray> readRegularFile(const QString& path, qint64 maxBytes, bool ownerOnly);

// Syncs the folder itself, so an entry just renamed or made in it survives a power loss.
bool syncFolder(const QString& path);

} // namespace qv

namespace qv {

// Writes `root` + "/" + `relative` atomically with `mode`, creating the missing folders on
// the way with mode 0700 (the file's own folder is made 0700 as well). Each name below `root`
// is opened from its parent's descriptor without following a link, so a link anywhere on the
// way is refused rather than followed, and every folder must belong to this user. None on
// success, else why not (names only, never the content).
std::optional<QString> writePrivateFileBelow(const QString& root, const QString& relative,
                                             const QByteArray& data,
                                             mode_t mode = kOwnerOnlyFileMode);

// Creates `path` and its missing parents with mode 0700 and makes sure the folder itself is
// a real folder (not a link) of this user with mode 0700. False when it is not.
bool makePrivateFolder(const QString& path);

} // namespace qv
