/*
 * Reads, writes and deletes secrets through QtKeychain jobs. Each operation passes startJob() a
 * step that prepares the job and one that turns its outcome into a CredentialResult for the
 * caller's completion. The job is made and started on the main thread, so the calls return before
 * anything has happened, and the main event loop must run for a completion to arrive.
 */
#include "platform/CredentialStore.h"

#include "platform/Dispatch.h"

#include <qt6keychain/keychain.h>

namespace qv {

namespace {

// Only meant for a job that has failed; the library's own text is kept in each case, with a
// plainer lead where the cause is known.
QString describe(const QKeychain::Job& job) {
    switch (job.error()) {
    case QKeychain::NoBackendAvailable:
        return QStringLiteral("No secure credential store is available (Secret Service not "
                              "running): %1")
            .arg(job.errorString());
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        return QStringLiteral("Access to the secure credential store was denied: %1")
            .arg(job.errorString());
    default:
        return job.errorString();
    }
}

// QtKeychain jobs talk D-Bus from the thread that starts them; the main thread's event
// loop carries them without blocking it.
template <typename JobType, typename Setup, typename Finish>
void startJob(const QString& account, Setup setup, Finish finish) {
    // Captured by value, since the caller's arguments may be gone when this runs. Without an
    // application object onMain() drops the work and the completion is never called.
    dispatch::onMain([account, setup, finish] {
        auto* job = new JobType(CredentialStore::serviceName()); // deletes itself when done
        job->setAutoDelete(true);
        job->setInsecureFallback(false);
        job->setKey(account);
        // The setup has to come before start(), as a write gets its secret here.
        setup(*job);
        QObject::connect(job, &QKeychain::Job::finished,
                         [finish](QKeychain::Job* done) { finish(*static_cast<JobType*>(done)); });
        job->start();
    });
}

} // namespace

CredentialStore& CredentialStore::shared() {
    static CredentialStore store;
    return store;
}

void CredentialStore::read(const QString& account, Completion completion) {
    startJob<QKeychain::ReadPasswordJob>(
        account, [](QKeychain::ReadPasswordJob&) {},
        [completion](QKeychain::ReadPasswordJob& job) {
            CredentialResult result;
            if (job.error() == QKeychain::NoError) {
                result.ok = true;
                result.value = job.textData();
            } else if (job.error() == QKeychain::EntryNotFound) {
                // Nothing stored is a successful read: ok is true and value stays empty, so a
                // caller can tell a missing entry from a store that failed.
                result.ok = true;
            } else {
                result.errorText = describe(job);
            }
            completion(result);
        });
}

void CredentialStore::write(const QString& account, const QString& secret, Completion completion) {
    startJob<QKeychain::WritePasswordJob>(
        account, [secret](QKeychain::WritePasswordJob& job) { job.setTextData(secret); },
        [completion](QKeychain::WritePasswordJob& job) {
            CredentialResult result;
            result.ok = job.error() == QKeychain::NoError;
            if (!result.ok)
                result.errorText = describe(job);
            completion(result);
        });
}

void CredentialStore::remove(const QString& account, Completion completion) {
    startJob<QKeychain::DeletePasswordJob>(
        account, [](QKeychain::DeletePasswordJob&) {},
        [completion](QKeychain::DeletePasswordJob& job) {
            CredentialResult result;
            // Deleting an entry that is not there succeeds, so a removal can be repeated without
            // an error.
            result.ok =
                job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound;
            if (!result.ok)
                result.errorText = describe(job);
            completion(result);
        });
}

} // namespace qv
