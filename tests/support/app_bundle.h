#pragma once

#include <QString>

namespace qvtest {

// The application runs only from an Applications folder; end-to-end tests start the built
// bundle from a copy in `home` + "/Applications" (hard links where the file system allows,
// so the copy is cheap). Returns the copy's path, or "" when it could not be made.
QString installBundleIntoApplications(const QString& home);
// A copy at any other place, as a download folder would hold it.
QString copyBundleTo(const QString& bundlePath);

} // namespace qvtest
