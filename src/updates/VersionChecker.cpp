/*
 * Compares the published version manifest with what is installed and turns newer entries into
 * offers. A check has two halves: the fetch and the comparisons block on a utility thread, then
 * the main thread publishes the offers and acts on the first of application, runtime and skills.
 * Automatic and manual checks share this path and differ in how they ask the user and whether a
 * failed fetch is logged. Each half tests a shared liveness flag before it uses the checker, and
 * another flag keeps the update alerts to one at a time. Accepted offers leave through the
 * callbacks of the environment.
 */
#include "updates/VersionChecker.h"

#include "app/Dashboard.h"
#include "app/L10n.h"
#include "app/Paths.h"
#include "platform/Alerts.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"
#include "platform/MachineInfo.h"
#include "platform/NotificationCenter.h"
#include "platform/ProcessRunner.h"
#include "platform/ReplyLimit.h"
#include "platform/Settings.h"
#include "telemetry/EventTracker.h"
#include "updates/AppUpdater.h"
#include "updates/SkillsUpdater.h"
#include "updates/UpdateDownload.h"
#include "windows/UpdateProgressPanel.h"

#include <QApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QWidget>

namespace qv {

namespace {

constexpr const char* kTag = "VersionChecker";

// Splits a version at its dots into numbers. A dropped piece leaves no gap, so "1.beta.3" gives 1,
// 3 and the 3 is then compared in second place.
QList<qint64> versionNumbers(const QString& text) {
    QList<qint64> numbers;
    for (const QString& piece : text.split('.', Qt::SkipEmptyParts)) {
        // An optional sign and decimal digits, nothing else; anything else is dropped.
        const QString digits =
            piece.startsWith('+') || piece.startsWith('-') ? piece.mid(1) : piece;
        // The emptiness test catches a piece that is a sign alone, for which the digit test would
        // hold trivially.
        if (digits.isEmpty() || !std::all_of(digits.begin(), digits.end(),
                                             [](QChar c) { return c >= '0' && c <= '9'; }))
            continue;
        bool ok = false;
        // A plus sign is cut off before parsing, while a minus sign stays in, so "-3" gives -3. A
        // number too large for 64 bits leaves `ok` false and is dropped like a malformed piece.
        const qint64 value =
            piece.startsWith('+') ? digits.toLongLong(&ok, 10) : piece.toLongLong(&ok, 10);
        if (ok)
            numbers.append(value);
    }
    return numbers;
}

// The common part of the three offer builders: none unless the entry has a version, an
// address we may download from and a digest to check the download against.
std::optional<VersionInfo> baseOffer(const std::optional<ManifestEntry>& entry, const char* key) {
    // A result from here guarantees that `entry` has a value; the builders below rely on that when
    // they read further fields from it.
    if (!entry || !entry->version || !entry->downloadUrl || entry->downloadUrl->isEmpty())
        return std::nullopt;
    VersionInfo offer;
    offer.version = entry->version->trimmed();
    if (offer.version.isEmpty())
        return std::nullopt;
    offer.downloadUrl = *entry->downloadUrl;
    // An absent digest goes on as an empty string, so that the digest check below decides on it
    // too.
    offer.sha256 = entry->sha256.value_or(QString());
    offer.releaseNotes = entry->releaseNotes.value_or(QString());
    offer.size = entry->size;
    if (!UpdateDownload::isWellFormedDigest(offer.sha256)) {
        logLine(kTag, QStringLiteral("manifest entry \"%1\" has no SHA-256 digest; no offer")
                          .arg(QLatin1String(key)));
        return std::nullopt;
    }
    // Strict parsing makes a malformed address invalid, where Qt's default tolerant mode would try
    // to repair it.
    if (!UpdateDownload::isAllowedUrl(QUrl(offer.downloadUrl, QUrl::StrictMode))) {
        logLine(kTag, QStringLiteral("manifest entry \"%1\" is not offered over https; no offer")
                          .arg(QLatin1String(key)));
        return std::nullopt;
    }
    return offer;
}

// The kind travels as a plain int, so a receiver has to cast it back to UpdateKind.
QVariantMap updateUserInfo(const VersionInfo& offer, UpdateKind kind) {
    return {{"version", offer.version}, {"kind", QVariant::fromValue(static_cast<int>(kind))}};
}

// Binds the checker to the application's real components. The address is read once, when the
// environment is built, while the versions, the architecture and the dashboard's visibility are
// asked for anew at each call.
VersionChecker::Environment productionEnvironment() {
    VersionChecker::Environment e;
    e.versionURL = DeploymentSettings::shared().versionURL;
    e.runningAppVersion = [] { return Bundle::shortVersion(); };
    e.installedRuntimeVersion = [] {
        return VersionChecker::installedRuntimeVersion(Paths::cliPath());
    };
    e.installedSkillsVersion = [] { return SkillsUpdater::installedSkillsVersion(); };
    e.isAppleSilicon = [] { return VersionChecker::isAppleSilicon(); };
    e.isDashboardVisible = [] { return VersionChecker::isDashboardWindowVisible(); };
    e.showBundleUpdateProgress = [](const QString& title, const VersionInfo& offer) {
        UpdateProgressPanel::BundleCompletion completion;
        completion.showDashboard = [] { Dashboard::show(); };
        completion.trackComplete = [](const VersionInfo& done) {
            EventTracker::trackNamed("update_complete",
                                     {{"version", done.version}, {"type", "bundle"}});
        };
        UpdateProgressPanel::runBundleUpdate(title, offer, completion);
    };
    e.showAppUpdateProgress = [](const QString& title, const VersionInfo& offer) {
        UpdateProgressPanel::runAppUpdate(title, offer);
    };
    e.startSilentSkillsUpdate = [](const VersionInfo& offer) {
        // The completion takes its own copy of the version, since `offer` is a reference that need
        // not outlive this call. The outcome is read from the updater's state when the completion
        // runs; a phase other than done or failed logs nothing.
        SkillsUpdater::shared().performUpdate(offer, [version = offer.version] {
            const UpdateState state = SkillsUpdater::shared().state.get();
            if (state.phase == UpdatePhase::done)
                logLine(kTag, "✅ Skills v" + version + " 静默更新完成");
            else if (state.phase == UpdatePhase::failed)
                logLine(kTag, "❌ Skills 更新失败: " + state.reason);
        });
    };
    e.bringOpenAlertForward = [] { Alerts::bringOpenAlertForward(); };
    return e;
}

} // namespace

// Created at the first call and never deleted, so its destructor does not run at exit and the
// order in which other statics are destroyed does not matter to it.
VersionChecker& VersionChecker::shared() {
    static VersionChecker* const instance = new VersionChecker(productionEnvironment());
    return *instance;
}

VersionChecker::VersionChecker(Environment environment) : environment_(std::move(environment)) {}

// A check under way holds its own share of this flag and can still read it after the checker is
// gone; its main-thread half then leaves the members alone.
VersionChecker::~VersionChecker() {
    *alive_ = false;
}

// Returns 1 when `a` is newer, -1 when `b` is, and 0 when they are equal. Pieces compare as
// numbers, so "1.10" is newer than "1.9". The shorter list is filled up with zeros: "1.2" equals
// "1.2.0", and an empty string counts as version zero.
int VersionChecker::compareVersions(const QString& a, const QString& b) {
    const QList<qint64> left = versionNumbers(a);
    const QList<qint64> right = versionNumbers(b);
    const qsizetype count = std::max(left.size(), right.size());
    for (qsizetype i = 0; i < count; ++i) {
        const qint64 x = i < left.size() ? left[i] : 0;
        const qint64 y = i < right.size() ? right[i] : 0;
        if (x != y)
            return x > y ? 1 : -1;
    }
    return 0;
}

bool VersionChecker::isAppleSilicon(const QString& unameMachine) {
    // Linux names its ARM machines "aarch64" as well as "arm...": both take the ARM entries.
    return MachineInfo::architectureName(unameMachine) == "arm64";
}

bool VersionChecker::isAppleSilicon() {
    return isAppleSilicon(MachineInfo::unameMachine());
}

// Offers the application only when the manifest is strictly newer; an equal or older entry gives
// none. A blank running version is ruled out first, because the comparison would take it for zero
// and find nearly every entry newer.
std::optional<VersionInfo> VersionChecker::appUpdateInfo(const std::optional<ManifestEntry>& entry,
                                                         const QString& runningVersion) {
    std::optional<VersionInfo> offer = baseOffer(entry, "app");
    const QString running = runningVersion.trimmed();
    if (!offer || running.isEmpty() || compareVersions(offer->version, running) != 1)
        return std::nullopt;
    // Reading `entry` is valid here because baseOffer gave an offer. An entry that does not say
    // whether it is forced is optional.
    offer->force = entry->force.value_or(false);
    return offer;
}

// A runtime that is absent, timed out or told no version gets no offer: this path updates an
// existing runtime and does not install a first one.
std::optional<VersionInfo>
VersionChecker::bundleUpdateInfo(const std::optional<ManifestEntry>& entry,
                                 const std::optional<QString>& installed) {
    std::optional<VersionInfo> offer = baseOffer(entry, "vantorix");
    if (!offer || !installed || installed->trimmed().isEmpty() ||
        compareVersions(offer->version, installed->trimmed()) != 1)
        return std::nullopt;
    // Only carried along with the offer; no comparison with the running application is made here.
    offer->minAppVersion = entry->minAppVersion.value_or(QString());
    return offer;
}

// Unlike the runtime, skills without a stamp do get an offer: the missing stamp becomes an empty
// string, which compares as zero, so a manifest version of "1.0" is newer.
std::optional<VersionInfo>
VersionChecker::skillsUpdateInfo(const std::optional<ManifestEntry>& entry,
                                 const std::optional<QString>& installedStamp) {
    std::optional<VersionInfo> offer = baseOffer(entry, "skills");
    if (!offer || compareVersions(offer->version, installedStamp.value_or(QString())) != 1)
        return std::nullopt;
    return offer;
}

// Takes the second word of the output, so "name 1.4.2 extra" gives "1.4.2". Output with fewer than
// two words gives none.
std::optional<QString> VersionChecker::versionFromVersionOutput(const QByteArray& output) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(output);
    // QStringDecoder converts when its result is turned into a QString, so the error flag tells
    // something only after the line above.
    if (decoder.hasError())
        return std::nullopt;
    const QStringList words = text.trimmed().split(' ', Qt::SkipEmptyParts);
    if (words.size() < 2)
        return std::nullopt;
    return words[1];
}

std::optional<QString> VersionChecker::installedRuntimeVersion(const QString& cliPath) {
    // Without the executable there is nothing to ask, and the missing version later means no
    // runtime offer.
    if (!QFileInfo::exists(cliPath))
        return std::nullopt;
    ProcessRequest request;
    request.program = cliPath;
    request.arguments = {"--version"};
    request.timeoutSeconds = versionQueryTimeoutSeconds;
    const ProcessResult result = ProcessRunner::run(request);
    // The exit status does not matter; a hung runtime has no version to tell.
    if (!result.started || result.timedOut)
        return std::nullopt;
    return versionFromVersionOutput(result.standardOutput);
}

std::optional<VersionLatestResponse> VersionChecker::fetchLatest(const QString& versionURL) {
    return fetchLatestWithReason(versionURL).manifest;
}

// Makes an asynchronous request look blocking: the manager, the reply and the event loop all
// belong to the calling thread, so a worker thread without a loop of its own can call this. The
// failure text is empty whenever a manifest is returned.
VersionChecker::FetchResult VersionChecker::fetchLatestWithReason(const QString& versionURL) {
    const QUrl url(versionURL);
    if (!url.isValid())
        return {std::nullopt, QStringLiteral("the update address is not valid")};
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    // Bypasses any cache, so that an old manifest cannot hide a new version.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    ReplyLimit::prepare(request);
    QNetworkReply* reply = manager.get(request);
    ReplyLimit::apply(reply, ReplyLimit::manifest, kTag);
    // The whole request, not each read: a transfer time-out restarts with every byte, so a
    // reply that drips would hold the check (and the menu's item) for as long as it drips.
    abortUnlessFinishedWithin(reply,
                              std::max(1, Clock::shared().timerMilliseconds(fetchTimeoutSeconds)));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished does not emit the signal again, and entering the loop then
    // would wait for a quit that never comes.
    if (!reply->isFinished())
        loop.exec();
    // Everything needed is copied out of the reply before it is deleted. The size and deadline
    // results are tested ahead of the general transfer error, so that the more telling reason is
    // the one returned.
    const bool tooLarge = ReplyLimit::exceeded(reply);
    const bool overDeadline = timedOut(reply);
    const QByteArray body = ReplyLimit::takeBody(reply);
    const auto error = reply->error();
    const QString errorText = reply->errorString();
    // Stays 0 when no HTTP answer arrived, as with a failed connection; the status test lets 0
    // through and the transfer error below gives the reason.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    delete reply;
    if (tooLarge)
        return {std::nullopt, "the reply was larger than " +
                                  QString::number(ReplyLimit::manifest / 1024) + " KiB"};
    if (overDeadline)
        return {std::nullopt,
                "no whole answer within " + QString::number(fetchTimeoutSeconds) + " s"};
    // An error page is a check that was not made, whatever its body: a JSON one would read
    // as a manifest without entries, that is as "up to date".
    if (status != 0 && (status < 200 || status > 299))
        return {std::nullopt, "HTTP " + QString::number(status)};
    // Qt also sets an error for statuses such as 404, which is why the status is tested first and
    // gives the short "HTTP 404" instead of Qt's text.
    if (error != QNetworkReply::NoError)
        return {std::nullopt, errorText};
    if (body.isEmpty())
        return {std::nullopt, QStringLiteral("the reply was empty")};
    std::optional<VersionLatestResponse> manifest = VersionLatestResponse::decode(body);
    if (!manifest)
        return {std::nullopt, QStringLiteral("the reply is not a version manifest")};
    // Decodable content without a version counts as a failed check; passed on, it would produce no
    // offers and look like "up to date".
    if (!manifest->namesAnyVersion())
        return {std::nullopt, QStringLiteral("the reply names no version")};
    return {std::move(manifest), {}};
}

bool VersionChecker::isDashboardWindowVisible() {
    return Dashboard::isWindowVisible();
}

// Runs on the utility thread and may block while the runtime is asked for its version. A callback
// that is not set stands for an unknown value: that means no application or runtime offer, but for
// skills it counts as no stamp and still allows one. Skills have a single entry for both
// architectures.
VersionChecker::Offers VersionChecker::buildOffers(const VersionLatestResponse& manifest) const {
    const bool arm = environment_.isAppleSilicon && environment_.isAppleSilicon();
    Offers offers;
    offers.app = appUpdateInfo(arm ? manifest.app : manifest.appIntel,
                               environment_.runningAppVersion ? environment_.runningAppVersion()
                                                              : QString());
    const auto& runtimeEntry = arm ? manifest.vantorix : manifest.vantorixIntel;
    // The runtime is asked for its version only when there is something to compare it with.
    if (runtimeEntry && environment_.installedRuntimeVersion)
        offers.bundle = bundleUpdateInfo(runtimeEntry, environment_.installedRuntimeVersion());
    offers.skills = skillsUpdateInfo(manifest.skills, environment_.installedSkillsVersion
                                                          ? environment_.installedSkillsVersion()
                                                          : std::nullopt);
    return offers;
}

void VersionChecker::checkForUpdates() {
    // An automatic check has nobody to answer; runCheck tests the empty completion before calling
    // it.
    runCheck(Mode::automatic, {});
}

void VersionChecker::checkForUpdatesManually(ManualCompletion completion) {
    runCheck(Mode::manual, std::move(completion));
}

// The address is copied into the task, so the fetch, a static method, needs nothing from the
// checker.
void VersionChecker::runCheck(Mode mode, ManualCompletion completion) {
    // The fetch, the runtime's version query and the stamp read all block: off the main thread.
    dispatch::onGlobal(dispatch::Qos::Utility, [this, alive = alive_, mode,
                                                url = environment_.versionURL,
                                                completion = std::move(completion)]() mutable {
        // The slow step, during which the checker may be destroyed; hence the flag is tested after
        // it and once more on the main thread.
        const FetchResult fetched = fetchLatestWithReason(url);
        std::optional<Offers> offers;
        if (fetched.manifest && *alive)
            offers = buildOffers(*fetched.manifest);
        // Only the manual check tells of a failure; the automatic one stays silent.
        if (!fetched.manifest && mode == Mode::manual)
            logLine(kTag, "the update check could not be made: " + fetched.failure);
        // The completion is called even if the checker is gone by now, so that a manual caller
        // still gets its one answer.
        dispatch::onMain([this, alive, mode, offers, failure = fetched.failure,
                          completion = std::move(completion)] {
            // Stays false both when nothing is newer and when the fetch failed; the failure text
            // tells the two apart.
            bool found = false;
            if (*alive && offers)
                found = handleLatest(*offers, mode);
            // handleLatest comes back after any alert it ran was answered, so the caller hears of
            // the result after the user has decided.
            if (completion)
                completion(found, failure);
        });
    });
}

// Publishes before it asks, since an alert holds up the rest of this method until it is answered.
// Each successful check replaces all three values, so an offer that no longer applies is cleared;
// a failed check does not get here and leaves the earlier ones standing. True means that something
// was offered, not that the user accepted it.
bool VersionChecker::handleLatest(const Offers& offers, Mode mode) {
    appUpdateAvailable.set(offers.app);
    // The runtime offer is withheld while the application has one, so observers are not shown
    // both; it comes back at a check that finds no newer application.
    bundleUpdateAvailable.set(offers.app ? std::nullopt : offers.bundle);
    skillsUpdateAvailable.set(offers.skills);
    if (offers.app) {
        if (mode == Mode::automatic)
            presentAppUpdate(*offers.app);
        else
            showUpdateAlert(*offers.app, UpdateKind::app);
        return true;
    }
    if (offers.bundle) {
        if (mode == Mode::automatic)
            presentBundleUpdate(*offers.bundle);
        else
            showUpdateAlert(*offers.bundle, UpdateKind::bundle);
        return true;
    }
    // Reached only without an application or runtime offer. With either of them present the skills
    // offer is published but not started, and waits for a later check.
    if (offers.skills) {
        logLine(kTag, "开始静默更新 Skills v" + offers.skills->version);
        if (environment_.startSilentSkillsUpdate)
            environment_.startSilentSkillsUpdate(*offers.skills);
        return true;
    }
    return false;
}

void VersionChecker::postUpdateAvailable(const VersionInfo& offer, UpdateKind kind) {
    NotificationCenter::shared().post(updateAvailableNotification, {}, updateUserInfo(offer, kind));
}

std::optional<int> VersionChecker::runUpdateAlert(const QString& message,
                                                  const QString& informative,
                                                  const QStringList& buttons) {
    // One update alert at a time: a check that finds an offer while one is open shows the
    // open one again, since the modal alert is what the user has to answer first.
    if (bringOpenAlertForward())
        return std::nullopt;
    // Set before the alert runs, because queued main-thread work, such as the second half of
    // another check, can still arrive while it is open.
    alertOpen_ = true;
    // The answer is the position of the button pressed: callers put the accepting button first and
    // take 0 for yes.
    const int answer = Alerts::run({message, informative, buttons, AlertStyle::Informational});
    alertOpen_ = false;
    return answer;
}

// Returns true for an open alert even when no callback is there to raise it, so runUpdateAlert
// never stacks a second one.
bool VersionChecker::bringOpenAlertForward() {
    if (!alertOpen_)
        return false;
    logLine(kTag, "an update alert is already open; it is brought to the front");
    if (environment_.bringOpenAlertForward)
        environment_.bringOpenAlertForward();
    return true;
}

// Common end of both the automatic and the manual path. The badge is hidden as soon as the offer
// is accepted, before the progress panel is asked for.
void VersionChecker::accept(const VersionInfo& offer, UpdateKind kind) {
    NotificationCenter::shared().post(updateBadgeHideNotification);
    // The callback is tested inside this branch, so a runtime offer without its callback does
    // nothing and cannot fall through to the application's panel.
    if (kind == UpdateKind::bundle) {
        if (environment_.showBundleUpdateProgress)
            environment_.showBundleUpdateProgress(L10n::tr("update.progress.bundle_title"), offer);
    } else if (environment_.showAppUpdateProgress) {
        environment_.showAppUpdateProgress(L10n::tr("update.progress.app_title"), offer);
    }
}

// A forced offer goes straight to the alert, with no notification and whether or not the dashboard
// is visible. An optional one is announced first and interrupts the user only when the dashboard
// is visible; otherwise the notification is all that happens.
void VersionChecker::presentAppUpdate(const VersionInfo& offer) {
    if (!offer.force) {
        postUpdateAvailable(offer, UpdateKind::app);
        if (!environment_.isDashboardVisible || !environment_.isDashboardVisible())
            return;
    }
    // A forced update gets a single button, so there is no way to put it off.
    QStringList buttons{QStringLiteral("立即更新")};
    if (!offer.force)
        buttons << QStringLiteral("稍后");
    const std::optional<int> answer =
        runUpdateAlert("发现新版本 v" + offer.version,
                       offer.releaseNotes.isEmpty() ? QStringLiteral("Quorvane 有新版本可用。")
                                                    : offer.releaseNotes,
                       buttons);
    // No answer means that another alert was already open, and then even a forced offer is not
    // accepted. Once a forced alert has run, whatever answer it returns counts as acceptance.
    if (!answer || (!offer.force && *answer != 0))
        return;
    accept(offer, UpdateKind::app);
}

// Has no forced variant: the notification is posted each time, and the question follows only with
// a visible dashboard.
void VersionChecker::presentBundleUpdate(const VersionInfo& offer) {
    postUpdateAvailable(offer, UpdateKind::bundle);
    if (!environment_.isDashboardVisible || !environment_.isDashboardVisible())
        return;
    const std::optional<int> answer = runUpdateAlert(
        "发现新版本 v" + offer.version,
        offer.releaseNotes.isEmpty() ? QStringLiteral("Vantorix 有新版本可用，建议立即更新。")
                                     : offer.releaseNotes,
        {QStringLiteral("立即更新"), QStringLiteral("稍后")});
    // Both tests are needed: an alert that did not run has no value to read, and any button but
    // the first declines.
    if (answer && *answer == 0)
        accept(offer, UpdateKind::bundle);
}

// Serves requests the user made, so it asks whatever the dashboard's state and posts the
// notification for forced offers too.
void VersionChecker::showUpdateAlert(const VersionInfo& offer, UpdateKind kind) {
    postUpdateAvailable(offer, kind);
    // Force applies to the application alone; a runtime offer keeps its "later" button whatever
    // its flag says.
    const bool forced = kind == UpdateKind::app && offer.force;
    QString informative = offer.releaseNotes;
    if (informative.isEmpty())
        informative = L10n::tr(kind == UpdateKind::bundle ? "update.bundle_msg" : "update.app_msg");
    QStringList buttons{L10n::tr("update.action_now")};
    if (!forced)
        buttons << L10n::tr("update.action_later");
    const std::optional<int> answer =
        runUpdateAlert(L10n::format("update.found_title", offer.version), informative, buttons);
    if (!answer || (!forced && *answer != 0))
        return;
    accept(offer, kind);
}

// Shows what the last successful check published, without a new fetch, and does nothing when
// neither offer is there. Skills are left out because they are updated without asking.
void VersionChecker::showAvailableUpdate() {
    if (const auto app = appUpdateAvailable.get())
        showUpdateAlert(*app, UpdateKind::app);
    else if (const auto bundle = bundleUpdateAvailable.get())
        showUpdateAlert(*bundle, UpdateKind::bundle);
}

// The first check comes one full interval after the start, that is 14,400 s or four hours; a check
// at launch has to be asked for separately. Calling this again replaces the timer and begins the
// interval anew.
void VersionChecker::startPeriodicCheck() {
    timer_ = std::make_unique<QTimer>();
    timer_->setInterval(Clock::shared().timerMilliseconds(checkInterval));
    // Whole-second precision is plenty for an interval of hours and lets the system group its
    // wake-ups.
    timer_->setTimerType(Qt::VeryCoarseTimer);
    connect(timer_.get(), &QTimer::timeout, this, [this] { checkForUpdates(); });
    timer_->start();
}

} // namespace qv
