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
