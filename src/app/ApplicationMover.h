#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace qv {

// Where the application may run from, and the copy into the user's Applications folder.
class ApplicationMover {
public:
    // True when the bundle lies below "/Applications/" or below home + "/Applications/"; a
    // text prefix test, the closing slash included, of the paths as given and of the same
    // paths with their links resolved. A bundle inside an update's hidden staging folder is
    // never in place, whatever folder holds that.
    static bool isInApplicationsFolder(const QString& bundlePath, const QString& home);
    // Whether both paths name the same bundle, links resolved.
    static bool isSameBundle(const QString& source, const QString& target);
    // home + "/Applications/" + the bundle's folder name. The system folder is not writable
    // by a user here, so the home folder's is the one the move fills.
    static QString targetFor(const QString& bundlePath, const QString& home);
    // Copies `source` to a temporary sibling of `target`, then swaps it in by renames; an
    // old copy at `target` is restored when the swap fails, so the user is never left
    // without an application. Returns the failure's description, or nothing on success.
    static std::optional<QString> replace(const QString& source, const QString& target);
    // A copy started from inside an update's staging folder runs nothing of its own: it
    // finishes or undoes the swap there, starts the application now at the bundle path with
    // `arguments` and returns the exit status (0). When no whole application could be put
    // there it says so and returns 1.
    static int handOverFromStagingFolder(const QString& bundlePath, const QStringList& arguments);
};

} // namespace qv
