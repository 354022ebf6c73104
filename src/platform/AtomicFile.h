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

} // namespace qv

namespace qv {

// Creates `path` and its missing parents with mode 0700 and makes sure the folder itself is
// a real folder (not a link) of this user with mode 0700. False when it is not.
bool makePrivateFolder(const QString& path);

} // namespace qv
