#pragma once

#include <QByteArray>
#include <QString>
#include <sys/types.h>

namespace qv {

// The log file a user (or support) reads after the fact: private to the owner, appended to
// line by line, and moved to "<name>.1" when it grows past its size, so one old file is kept.
// Opened at the first line; a file that cannot be opened is given up on for good, so a
// broken state folder costs nothing per line. Not thread-safe: the caller serialises.
class LogFile {
public:
    static constexpr qint64 kDefaultMaxBytes = 5 * 1024 * 1024;

    explicit LogFile(QString path, qint64 maxBytes = kDefaultMaxBytes);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // $XDG_STATE_HOME/Quorvane/quorvane.log, the state home defaulting to ~/.local/state.
    static QString defaultPath();

    QString path() const { return path_; }
    // Writes `line` (which ends with its line break); false when the file cannot be used.
    bool append(const QByteArray& line);

private:
    bool open();
    void close();

    QString path_;
    qint64 maxBytes_;
    int folderFd_ = -1;
    int fd_ = -1;
    qint64 size_ = 0;
    bool unusable_ = false;
};

} // namespace qv
