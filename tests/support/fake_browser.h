#pragma once

#include <QByteArray>
#include <QStringList>
#include <QTemporaryDir>
#include <map>
#include <optional>

namespace qvtest {

// The BROWSER the desktop's URL handler runs, for the life of the object: it records its
// arguments and stays alive, as a browser would, until the object goes and ends it. No
// display is named meanwhile, so the handler takes BROWSER.
//
// Like a confined browser, it opens no file: a file:// address is refused. Anything else it
// is given is fetched once, the redirect not followed, and the answer's head is kept.
class FakeBrowser {
public:
    FakeBrowser();
    ~FakeBrowser();
    FakeBrowser(const FakeBrowser&) = delete;
    FakeBrowser& operator=(const FakeBrowser&) = delete;

    // One entry per run, its arguments joined by a blank.
    QStringList runs() const;
    bool waitForRuns(int count, int timeoutMs = 15000) const;
    // The heads of the answers it fetched, in order; "refused" for a file:// address.
    QList<QByteArray> answers() const;
    bool waitForAnswers(int count, int timeoutMs = 15000) const;

private:
    QTemporaryDir dir_;
    std::map<QByteArray, std::optional<QByteArray>> saved_;
};

// The pids of the processes whose command line holds `text`.
QStringList processesWhoseCommandLineHolds(const QByteArray& text);

} // namespace qvtest
