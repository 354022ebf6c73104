#pragma once

#include "platform/Activation.h"

#include <QLocalServer>
#include <QObject>
#include <QStringList>
#include <memory>
#include <unistd.h>

namespace qv {

// One running application per user (and home folder). The first instance holds a lock and
// listens on a private local socket; a later launch hands its URLs, or a reopen, to it.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role {
        primary,   // this process holds the lock and listens
        secondary, // another instance holds the lock
        unusable,  // the folder is not private to this user: neither lock nor hand over
    };

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    Role tryBecomePrimary();
    // Hands the URLs (none: a reopen) to the primary, with the user's activation of this
    // launch; true when it took them. Checks the folder again first: false, with `problem()`,
    // when it is no longer private.
    bool sendToPrimary(const QStringList& urls, const Activation& activation = {});

    // The private folder of the lock and socket; created by tryBecomePrimary.
    QString folder() const { return folder_; }
    QString socketPath() const { return socketPath_; }
    // Why the folder cannot be used, after tryBecomePrimary or sendToPrimary said so.
    QString problem() const { return problem_; }
    // Tests: the user the folder must belong to (the real user by default).
    void setOwnerForTesting(uid_t owner) { owner_ = owner; }

signals:
    // `activation`: what the later launch was handed by whoever started it.
    void urlsReceived(const QStringList& urls, const qv::Activation& activation);
    void reopenRequested(const qv::Activation& activation);

private:
    void handleConnection();

    QString folder_;
    QString socketPath_;
    uid_t owner_ = ::getuid();
    QString problem_;
    int lockFd_ = -1;
    std::unique_ptr<QLocalServer> server_;
};

} // namespace qv
