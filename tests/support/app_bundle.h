#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <string>

namespace qvtest {

// The application runs only from an Applications folder; end-to-end tests start the built
// bundle from a copy in `home` + "/Applications" (hard links where the file system allows,
// so the copy is cheap). Returns the copy's path, or "" when it could not be made.
QString installBundleIntoApplications(const QString& home);
// A copy at any other place, as a download folder would hold it.
QString copyBundleTo(const QString& bundlePath);

// The built bundle's launchctl.
QString bundledLaunchctl();
// Unloads every agent under `home` + "/Library/LaunchAgents", with launchctl run in `env`.
void unloadLaunchAgents(const QString& home, const QProcessEnvironment& env);

// Points `env` at `home`: HOME, its XDG folders and an update marker of its own, so a test never
// reaches the machine's.
void putHome(QProcessEnvironment& env, const QString& home);
// The service's three addresses, as the application reads them from its environment.
void putServiceAddresses(QProcessEnvironment& env, const std::string& api, const std::string& web,
                         const std::string& version);

} // namespace qvtest
