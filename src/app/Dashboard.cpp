#include "app/Dashboard.h"

#include "account/AuthManager.h"
#include "account/LoginCallbackServer.h"
#include "account/MessageService.h"
#include "account/ModelManager.h"
#include "account/UserInfoStore.h"
#include "app/DashboardChannel.h"
#include "app/DashboardStartFailure.h"
#include "app/L10n.h"
#include "channels/ChannelPanelController.h"
#include "dashboard/MessageBoxPopover.h"
#include "dashboard/SelfRepair.h"
#include "platform/Alerts.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Observable.h"
#include "platform/ProcessActivity.h"
#include "platform/TransientOwner.h"
#include "runtime/GatewayManager.h"
#include "telemetry/EventTracker.h"

#include <QApplication>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QRect>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qv {

namespace {

const QString kTag = QStringLiteral("DashboardWindowController");

// While something waits for the process it is asked for a sign of life. One that neither
// answers nor does anything (no CPU time, no disk read, in it or its children) for this long is
// stuck; one that works on is waited for: on a busy machine a web engine takes 20 s to start.
constexpr double kStallSeconds = 5.0;
// A new process starts the web engine first, which waits on its helper processes and the disk.
constexpr double kStartStallSeconds = 10.0;
// However busy it is, a process that has not answered for this long is stuck.
constexpr double kAnswerCeilingSeconds = 90.0;
// While a request still waits after an answer, the next ping goes this much later.
constexpr double kPingIntervalSeconds = 5.0;
// A process told to end once its page was discarded that has not by then is killed (in real
// time: it tears down the web engine).
constexpr int kExitGraceMs = 4000;
// The quit path ends the process before the gateways, whose stop waits for its connections:
// it has this long to answer, and this long in all to end, before it is killed.
constexpr int kQuitAnswerMs = 1000;
constexpr int kQuitGraceMs = 2500;
constexpr int kKillWaitMs = 500;
// A process that ended has this long for its link to hand out what it wrote.
constexpr int kLinkDrainMs = 1000;
// What is kept of the process's error output, for the reason when it cannot start.
constexpr qsizetype kErrorTailBytes = 8192;
// The web engine refuses to run as root unless its sandbox is switched off.
const char* const kSandboxSwitch = "QTWEBENGINE_DISABLE_SANDBOX";

// The notifications the dashboard's window reacts to, passed on to its process.
const QStringList& forwardedNotifications() {
    static const QStringList names{QString::fromLatin1(ModelManager::modelSwitchProgress),
                                   QString::fromLatin1(GatewayManager::willRestart),
                                   QString::fromLatin1(GatewayManager::didRestart)};
    return names;
}

std::function<void(const QUrl&)>& router() {
    static std::function<void(const QUrl&)> installed;
    return installed;
}

QVariant apiKeyValue() {
    const std::optional<QString> key = AuthManager::shared().apiKey.get();
    return key ? QVariant(*key) : QVariant();
}

std::optional<uid_t>& effectiveUidOverride() {
    static std::optional<uid_t> uid;
    return uid;
}

uid_t effectiveUid() {
    return effectiveUidOverride().value_or(::geteuid());
}

// Runs the dashboard's process and carries messages both ways. The process asks to end once
// its page is discarded; it is told to end only when nothing sent to it is still unread, so
// a show that crosses the request is never lost. It reports its window's state, kept here as
// a mirror. While a request waits for it, it is asked for a sign of life: one that gives none
// and makes no progress for a while is killed, and what the user asked of it goes to a new one;
// when that one does not answer either, the user is told.
class DashboardHost : public QObject {
public:
    enum class State { idle, running, exiting };

    DashboardHost() {
        lifeTimer_.setSingleShot(true);
        connect(&lifeTimer_, &QTimer::timeout, this, &DashboardHost::lifeTimerFired);
        observeApplication();
    }
    ~DashboardHost() override { stop(); }
    DashboardHost(const DashboardHost&) = delete;
    DashboardHost& operator=(const DashboardHost&) = delete;

    void show(const Activation& activation) {
        ensureRunning();
        // Taken now, at the user's request, not when the process gets to it.
        post(QStringLiteral("show"), {{QStringLiteral("activation"), activation.orNow().toMap()}});
    }

    void runOnChatPage(std::function<void()> callback) {
        ensureRunning();
        const quint64 id = ++nextRequest_;
        chatPageCallbacks_[id] = std::move(callback);
        post(QStringLiteral("runOnChatPage"), {{QStringLiteral("id"), id}});
    }

    void evaluate(const QString& script, std::function<void(const QVariant&)> done) {
        if (state_ == State::idle || (state_ == State::exiting && !respawnWhenGone_)) {
            if (done)
                done(QVariant());
            return;
        }
        const quint64 id = ++nextRequest_;
        evaluations_[id] = std::move(done);
        post(QStringLiteral("evaluate"),
             {{QStringLiteral("id"), id}, {QStringLiteral("script"), script}});
    }

    bool isRunning() const { return state_ != State::idle; }

    Observable<DashboardWindowState>& window() { return window_; }

    // The quit path: asks the process to end and waits for it while it answers; one that
    // does not answer at once, or does not end in time, is killed.
    void stop() {
        if (!process_)
            return;
        respawnWhenGone_ = false;
        endedAwaitingLink_ = false;
        deferred_.clear();
        lifeTimer_.stop();
        process_->disconnect(this);
        if (channel_)
            channel_->disconnect(this);
        const QDeadlineTimer deadline(kQuitGraceMs);
        // One told to end already has read everything; it only has to be gone in time.
        bool answering = state_ == State::exiting;
        if (channel_ && channel_->isOpen()) {
            if (state_ == State::running) {
                send(QStringLiteral("ping"));
                const quint64 ping = sentSeq_;
                send(QStringLiteral("exit"));
                answering = channel_->waitForMessage(
                    [ping](const QString& type, const QVariantMap& values) {
                        return type == QLatin1String("pong") &&
                               values.value(QStringLiteral("seq")).toULongLong() >= ping;
                    },
                    kQuitAnswerMs);
            }
            channel_->close();
        }
        if (!answering)
            logLine(kTag, "the dashboard's process did not answer; ending it");
        if (!answering || !process_->waitForFinished(static_cast<int>(deadline.remainingTime()))) {
            if (answering)
                logLine(kTag, "the dashboard's process did not end in time; ending it");
            process_->kill();
            // Not even a kill ends a process stuck in the kernel: the quit does not wait for
            // it (deleting the QProcess would, for 30 s); the system reaps it once it goes.
            if (!process_->waitForFinished(kKillWaitMs))
                (void)process_.release();
        }
        relayOutput();
        relayErrors();
        ended(Deletion::now);
    }

private:
    // How the process and its channel go once the process has ended (or is to be killed).
    enum class Deletion { now, later, kill };

    void observeApplication() {
        const auto sendState = [this](const QString& key, const QVariant& value) {
            if (state_ == State::running)
                send(QStringLiteral("state"), {{key, value}});
        };
        UserInfoStore& info = UserInfoStore::shared();
        info.balance.subscribe(
            [sendState](const QString& v) { sendState(QStringLiteral("balance"), v); }, this);
        info.todayUsed.subscribe(
            [sendState](const QString& v) { sendState(QStringLiteral("todayUsed"), v); }, this);
        info.inviteUrl.subscribe(
            [sendState](const QString& v) { sendState(QStringLiteral("inviteUrl"), v); }, this);
        ModelManager& models = ModelManager::shared();
        models.models.subscribe(
            [sendState](const QStringList& v) { sendState(QStringLiteral("models"), v); }, this);
        models.selectedModel.subscribe(
            [sendState](const QString& v) { sendState(QStringLiteral("selectedModel"), v); }, this);
        MessageService::shared().unreadCount.subscribe(
            [sendState](qint64 v) { sendState(QStringLiteral("unreadCount"), v); }, this);
        AuthManager::shared().apiKey.subscribe(
            [sendState](const std::optional<QString>&) {
                sendState(QStringLiteral("apiKey"), apiKeyValue());
            },
            this);
        for (const QString& name : forwardedNotifications())
            NotificationCenter::shared().observe(name, this, [this](const Notification& n) {
                if (state_ == State::running)
                    send(QStringLiteral("notify"), {{QStringLiteral("name"), n.name},
                                                    {QStringLiteral("userInfo"), n.userInfo}});
            });
        // The user's choice in the menu reaches the running dashboard; one started later reads
        // it from the defaults.
        NotificationCenter::shared().observe(
            L10n::languageChanged, this, [this](const Notification& n) {
                if (state_ == State::running)
                    send(QStringLiteral("language"),
                         {{QStringLiteral("language"), n.object.toString()}});
            });
    }

    static QVariantMap currentState() {
        const UserInfoStore& info = UserInfoStore::shared();
        const ModelManager& models = ModelManager::shared();
        return {{QStringLiteral("balance"), info.balance.get()},
                {QStringLiteral("todayUsed"), info.todayUsed.get()},
                {QStringLiteral("inviteUrl"), info.inviteUrl.get()},
                {QStringLiteral("models"), models.models.get()},
                {QStringLiteral("selectedModel"), models.selectedModel.get()},
                {QStringLiteral("unreadCount"), MessageService::shared().unreadCount.get()},
                {QStringLiteral("apiKey"), apiKeyValue()}};
    }

    void ensureRunning() {
        if (state_ == State::exiting)
            respawnWhenGone_ = true;
        else if (state_ == State::idle)
            start();
    }

    void start() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            logLine(kTag, "cannot start the dashboard: no socket pair");
            return;
        }
        const int childEnd = fds[1];
        process_ = std::make_unique<QProcess>();
        process_->setProgram(Dashboard::executablePath());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The process takes its pauses on the application's clock.
        if (Clock::shared().scale() != 1.0)
            environment.insert(QStringLiteral("QUORVANE_CLOCK_SCALE"),
                               QString::number(Clock::shared().scale()));
        // The process activates only with what each show hands it, never with a launch's.
        environment.remove(QStringLiteral("DESKTOP_STARTUP_ID"));
        environment.remove(QStringLiteral("XDG_ACTIVATION_TOKEN"));
        // As root the web engine runs only without its sandbox: switched off for this process
        // alone, never for the application or anything else it starts.
        if (effectiveUid() == 0) {
            environment.insert(QString::fromLatin1(kSandboxSwitch), QStringLiteral("1"));
            if (!std::exchange(sandboxSwitchLogged_, true))
                logLine(kTag, QStringLiteral("running as root: the dashboard's web engine runs "
                                             "without its sandbox (%1=1 for its process only)")
                                  .arg(QString::fromLatin1(kSandboxSwitch)));
        }
        process_->setProcessEnvironment(environment);
        // Its error output still reaches this process's, and its tail says why it could not
        // start when it could not.
        process_->setProcessChannelMode(QProcess::SeparateChannels);
        process_->setStandardInputFile(QProcess::nullDevice());
        // The child's end becomes its descriptor 3, the one it reads its messages from.
        process_->setChildProcessModifier([childEnd] {
            if (childEnd == 3)
                ::fcntl(3, F_SETFD, 0);
            else
                ::dup2(childEnd, 3);
        });
        connect(process_.get(), &QProcess::readyReadStandardOutput, this,
                &DashboardHost::relayOutput);
        connect(process_.get(), &QProcess::readyReadStandardError, this,
                &DashboardHost::relayErrors);
        connect(process_.get(), &QProcess::finished, this, [this](int code, QProcess::ExitStatus) {
            relayOutput();
            relayErrors();
            if (state_ == State::exiting) {
                ended();
                return;
            }
            logLine(kTag, "the dashboard's process ended (status " + QString::number(code) + ")");
            endStatus_ = code;
            // What it wrote before it went is read first: a show it carried out needs no new
            // process. The link hands that out, then says it has closed.
            if (channel_ && !channel_->hasClosed()) {
                endedAwaitingLink_ = true;
                // A link a child of the process still holds open is not waited for long.
                lifeTimer_.start(kLinkDrainMs);
                return;
            }
            processGone();
        });
        connect(process_.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
            if (e != QProcess::FailedToStart)
                return;
            logLine(kTag, "cannot start the dashboard: " + process_->errorString());
            couldNotStart(DashboardStartFailure::notStarted(process_->errorString()));
        });
        channel_ = std::make_unique<DashboardChannel>(fds[0]);
        connect(channel_.get(), &DashboardChannel::received, this, &DashboardHost::received);
        connect(channel_.get(), &DashboardChannel::closed, this, [this] {
            if (std::exchange(endedAwaitingLink_, false))
                processGone();
        });
        state_ = State::running;
        sentSeq_ = 0;
        answeredSinceStart_ = false;
        carriedAfterLoss_ = false;
        engineReady_ = false;
        endedAwaitingLink_ = false;
        // A line an earlier process left unfinished is not this one's.
        outputBuffer_.clear();
        errorTail_.clear();
        process_->start();
        ::close(childEnd);
        // A start that failed at once has already ended it all.
        if (state_ == State::running)
            send(QStringLiteral("state"), currentState());
    }

    // After the process has gone (or is being killed): what was asked of it ends here, and the
    // mirror forgets its window. From the process's own signals it and its channel are
    // deleted once they have returned.
    void ended(Deletion deletion = Deletion::later) {
        if (state_ == State::idle)
            return;
        state_ = State::idle;
        lifeTimer_.stop();
        pingSeq_ = 0;
        pingAgain_ = false;
        lastActivity_.reset();
        unansweredShowSeq_ = 0;
        if (process_)
            process_->disconnect(this);
        if (channel_)
            channel_->disconnect(this);
        switch (deletion) {
        case Deletion::now:
            process_.reset();
            channel_.reset();
            break;
        case Deletion::later:
            if (process_)
                process_.release()->deleteLater();
            if (channel_)
                channel_.release()->deleteLater();
            break;
        case Deletion::kill:
            // Never waited for here: the killed process is reaped when it has gone, or at
            // the latest with this host.
            if (process_) {
                QProcess* killed = process_.release();
                killed->setParent(this);
                connect(killed, &QProcess::finished, killed, &QObject::deleteLater);
                killed->kill();
            }
            if (channel_)
                channel_.release()->deleteLater();
            break;
        }
        anchor_.reset();
        setWindowState({});
        auto callbacks = std::exchange(chatPageCallbacks_, {});
        auto evaluations = std::exchange(evaluations_, {});
        for (auto& [id, done] : evaluations)
            if (done)
                done(QVariant());
        if (!std::exchange(respawnWhenGone_, false))
            return;
        auto deferred = std::exchange(deferred_, {});
        start();
        for (auto& [type, values] : deferred) {
            // A chat-page request made while the process was ending waits for the new one.
            if (type == QLatin1String("runOnChatPage") && state_ == State::running)
                if (auto node = callbacks.extract(values.value(QStringLiteral("id")).toULongLong()))
                    chatPageCallbacks_.insert(std::move(node));
            post(type, values);
        }
    }

    // The process ended before its web engine was up, never ran, or did not answer and
    // neither did the one started in its place: the user hears why, once while the alert is
    // open, and may try again; what waited for the chat page goes with the new try.
    void couldNotStart(const DashboardStartFailure& failure,
                       std::map<quint64, std::function<void()>> waiting = {}) {
        waiting.merge(chatPageCallbacks_);
        ended();
        for (auto& [id, callback] : waiting)
            retryCallbacks_.push_back(std::move(callback));
        // Asked again while it is open: the same alert comes forward.
        if (cannotStartAlertOpen_) {
            Alerts::bringOpenAlertForward();
            return;
        }
        logLine(kTag, "the dashboard could not start: " + failure.detail);
        cannotStartAlertOpen_ = true;
        // Not from inside the process's signal: the alert runs a loop of its own.
        QMetaObject::invokeMethod(
            this,
            [this, failure] {
                AlertSpec alert;
                alert.messageText = L10n::tr("dashboard.cannot_start_title");
                alert.informativeText = failure.informativeText();
                alert.buttons = {L10n::tr("dashboard.try_again"), L10n::tr("alert.cancel")};
                alert.style = AlertStyle::Warning;
                const bool again = Alerts::run(alert) == 0;
                cannotStartAlertOpen_ = false;
                auto callbacks = std::exchange(retryCallbacks_, {});
                if (!again)
                    return;
                show({});
                for (auto& callback : callbacks)
                    runOnChatPage(std::move(callback));
            },
            Qt::QueuedConnection);
    }

    // The process ended by itself (not told to), and everything it wrote has been read.
    void processGone() {
        const DashboardStartFailure failure =
            DashboardStartFailure::fromErrorOutput(errorTail_, endStatus_);
        // Gone before its web engine was up: it could not start.
        if (!engineReady_)
            couldNotStart(failure);
        else
            replaceOrGiveUp(Deletion::later, failure);
    }

    // No sign of life in time (`seen` says what was seen). Killed, and replaced for what it
    // left undone.
    void hung(const QString& logged, const QString& seen) {
        logLine(kTag, "the dashboard's process did not answer" + logged);
        replaceOrGiveUp(Deletion::kill, DashboardStartFailure::notAnswered(seen));
    }

    // The process is gone (or goes now). A show or a chat-page request it left undone goes
    // to a new process, once: when that one fails as well, the user is told why instead.
    void replaceOrGiveUp(Deletion deletion, const DashboardStartFailure& failure) {
        const bool showAgain = unansweredShowSeq_ != 0;
        auto callbacks = std::exchange(chatPageCallbacks_, {});
        ended(deletion);
        if (!showAgain && callbacks.empty())
            return;
        if (carriedAfterLoss_) {
            couldNotStart(failure, std::move(callbacks));
            return;
        }
        if (state_ == State::idle)
            start();
        carriedAfterLoss_ = true;
        if (showAgain)
            post(QStringLiteral("show"));
        for (auto& [id, callback] : callbacks) {
            chatPageCallbacks_[id] = std::move(callback);
            post(QStringLiteral("runOnChatPage"), {{QStringLiteral("id"), id}});
        }
    }

    bool awaitsAnswer() const {
        return unansweredShowSeq_ != 0 || !chatPageCallbacks_.empty() || !evaluations_.empty();
    }

    // A request went out: the process is asked for a sign of life after it.
    void expectAnswer() {
        if (state_ != State::running || endedAwaitingLink_)
            return;
        if (pingSeq_ != 0) {
            pingAgain_ = true;
            return;
        }
        ping();
    }

    void ping() {
        send(QStringLiteral("ping"));
        pingSeq_ = sentSeq_;
        pingAgain_ = false;
        pingSent_.start();
        heardSinceCheck_ = false;
        lastActivity_ = ProcessActivity::of(pid_t(process_->processId()));
        lifeTimer_.start(stallMilliseconds());
    }

    int stallMilliseconds() const {
        return Clock::shared().timerMilliseconds(answeredSinceStart_ ? kStallSeconds
                                                                     : kStartStallSeconds);
    }

    // The process has read everything up to `seq`.
    void answered(quint64 seq) {
        if (pingSeq_ == 0 || seq < pingSeq_)
            return;
        pingSeq_ = 0;
        lifeTimer_.stop();
        answeredSinceStart_ = true;
        // It answers before its engine starts, which then holds it: that start is watched too.
        if (engineReady_)
            carriedOut(seq);
        if (pingAgain_)
            ping();
        else if (awaitsAnswer())
            lifeTimer_.start(Clock::shared().timerMilliseconds(kPingIntervalSeconds));
    }

    // The process has read everything up to `seq` with its web engine up: a show among that
    // is done, and one started for another's requests has shown it can.
    void carriedOut(quint64 seq) {
        carriedAfterLoss_ = false;
        if (unansweredShowSeq_ != 0 && seq >= unansweredShowSeq_)
            unansweredShowSeq_ = 0;
    }

    void lifeTimerFired() {
        if (std::exchange(endedAwaitingLink_, false)) {
            processGone();
        } else if (state_ == State::exiting) {
            logLine(kTag, "the dashboard's process did not end in time; ending it");
            ended(Deletion::kill);
        } else if (pingSeq_ != 0) {
            waitOrGiveUp();
        } else if (state_ == State::running && awaitsAnswer()) {
            ping();
        }
    }

    // A ping is unanswered after another span: a process that did anything meanwhile (a
    // message, CPU time, a read from the disk, in it or its children) is waited for, up to
    // the ceiling; one that did nothing is stuck.
    void waitOrGiveUp() {
        const bool heard = std::exchange(heardSinceCheck_, false);
        const std::optional<ProcessActivity> activity =
            ProcessActivity::of(pid_t(process_->processId()));
        const bool worked = activity && lastActivity_ && *activity != *lastActivity_;
        lastActivity_ = activity;
        const bool overCeiling =
            pingSent_.elapsed() >= Clock::shared().timerMilliseconds(kAnswerCeilingSeconds);
        if ((heard || worked) && !overCeiling) {
            lifeTimer_.start(stallMilliseconds());
            return;
        }
        const auto seconds = [](qint64 ms) { return QString::number(ms / 1000.0, 'g', 3); };
        const QString waited = seconds(pingSent_.elapsed());
        if (overCeiling) {
            hung(" in " + waited + " s, though busy", L10n::format("dashboard.seen_busy", waited));
        } else {
            const QString idle = seconds(stallMilliseconds());
            hung(" in " + waited + " s and did nothing in its last " + idle + " s",
                 L10n::format("dashboard.seen_stalled", waited, idle));
        }
    }

    void setWindowState(const DashboardWindowState& state) {
        transientOwner_.setOwner(state.visible ? static_cast<WId>(state.windowId) : 0);
        if (window_.get() != state)
            window_.set(state);
    }

    void post(const QString& type, const QVariantMap& values = {}) {
        if (state_ == State::exiting) {
            deferred_.emplace_back(type, values);
            return;
        }
        if (state_ != State::running)
            return;
        send(type, values);
        if (type == QLatin1String("show"))
            unansweredShowSeq_ = sentSeq_;
        if (type == QLatin1String("show") || type == QLatin1String("runOnChatPage") ||
            type == QLatin1String("evaluate"))
            expectAnswer();
    }

    void send(const QString& type, const QVariantMap& values = {}) {
        QVariantMap message = values;
        message.insert(QStringLiteral("seq"), ++sentSeq_);
        channel_->send(type, message);
    }

    void received(const QString& type, const QVariantMap& values) {
        heardSinceCheck_ = true;
        const quint64 id = values.value(QStringLiteral("id")).toULongLong();
        if (type == QLatin1String("pong")) {
            answered(values.value(QStringLiteral("seq")).toULongLong());
        } else if (type == QLatin1String("starting")) {
            startingStep(values.value(QStringLiteral("step")).toString(),
                         values.value(QStringLiteral("seq")).toULongLong());
        } else if (type == QLatin1String("window")) {
            const DashboardWindowState state{
                values.value(QStringLiteral("visible")).toBool(),
                values.value(QStringLiteral("miniaturised")).toBool(),
                values.value(QStringLiteral("title")).toString(),
                values.value(QStringLiteral("windowId")).toULongLong()};
            setWindowState(state);
        } else if (type == QLatin1String("track")) {
            EventTracker::trackNamed(values.value(QStringLiteral("event")).toString(),
                                     values.value(QStringLiteral("params")).toMap());
        } else if (type == QLatin1String("selectModel")) {
            ModelManager::shared().selectModel(values.value(QStringLiteral("modelId")).toString());
        } else if (type == QLatin1String("routeURL")) {
            Dashboard::routeURL(values.value(QStringLiteral("url")).toUrl());
        } else if (type == QLatin1String("openSecretPage")) {
            openSecretPage(values.value(QStringLiteral("url")).toUrl());
        } else if (type == QLatin1String("copyText")) {
            if (QClipboard* clipboard = QGuiApplication::clipboard()) {
                clipboard->clear();
                clipboard->setText(values.value(QStringLiteral("text")).toString());
            }
        } else if (type == QLatin1String("openChannelPanel")) {
            ChannelPanelController& panel = ChannelPanelController::shared();
            QWidget* anchor = anchorAt(values.value(QStringLiteral("rect")).toRect());
            // A channel error reloads the page only while the dashboard runs.
            panel.setDashboardController(anchor, [this] {
                if (state_ == State::running)
                    send(QStringLiteral("reloadWhenGatewayReady"));
            });
            panel.togglePopover(anchor);
        } else if (type == QLatin1String("openMessageBox")) {
            MessageBoxPopover::shared().toggle(
                anchorAt(values.value(QStringLiteral("rect")).toRect()));
        } else if (type == QLatin1String("triggerSelfRepair")) {
            SelfRepair::shared().start();
        } else if (type == QLatin1String("chatPage")) {
            const auto it = chatPageCallbacks_.find(id);
            if (it == chatPageCallbacks_.end())
                return;
            auto callback = std::move(it->second);
            chatPageCallbacks_.erase(it);
            if (callback)
                callback();
        } else if (type == QLatin1String("evaluated")) {
            const auto it = evaluations_.find(id);
            if (it == evaluations_.end())
                return;
            auto done = std::move(it->second);
            evaluations_.erase(it);
            if (done)
                done(values.value(QStringLiteral("result")));
        } else if (type == QLatin1String("discarded")) {
            // Only when the process has read everything sent to it.
            if (state_ == State::running &&
                values.value(QStringLiteral("seq")).toULongLong() == sentSeq_) {
                logLine(kTag, "ending the dashboard's process");
                send(QStringLiteral("exit"));
                state_ = State::exiting;
                // It has read every show; it has to end in time as well.
                unansweredShowSeq_ = 0;
                pingSeq_ = 0;
                pingAgain_ = false;
                lifeTimer_.start(kExitGraceMs);
            }
        }
    }

    // The process reports its start: the web engine starting (which holds its main thread for
    // a while), then up, with what it had read by then (`seq`), which it now carries out.
    void startingStep(const QString& step, quint64 seq) {
        if (step == QLatin1String("engine")) {
            engineStarting_.start();
            logLine(kTag, "the dashboard's web engine is starting");
        } else if (step == QLatin1String("ready") && !std::exchange(engineReady_, true)) {
            logLine(kTag, engineStarting_.isValid()
                              ? QStringLiteral("the dashboard's web engine started in %1 ms")
                                    .arg(engineStarting_.elapsed())
                              : QStringLiteral("the dashboard's web engine started"));
            engineStarting_.invalidate();
            carriedOut(seq);
        }
    }

    // The panels open in this process, placed by a stand-in for the dashboard's button at
    // the same place on the screen.
    QWidget* anchorAt(const QRect& rect) {
        if (!anchor_) {
            anchor_ = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint);
            anchor_->setAttribute(Qt::WA_DontShowOnScreen);
        }
        anchor_->setGeometry(rect);
        return anchor_.get();
    }

    // Passed on as it comes, its tail kept.
    void relayErrors() {
        if (!process_)
            return;
        const QByteArray written = process_->readAllStandardError();
        if (written.isEmpty())
            return;
        std::fwrite(written.constData(), 1, static_cast<size_t>(written.size()), stderr);
        std::fflush(stderr);
        errorTail_ += written;
        if (errorTail_.size() > kErrorTailBytes)
            errorTail_.remove(0, errorTail_.size() - kErrorTailBytes);
    }

    void relayOutput() {
        if (!process_)
            return;
        outputBuffer_ += process_->readAllStandardOutput();
        qsizetype end = 0;
        while ((end = outputBuffer_.indexOf('\n')) >= 0) {
            logFormedLine(QString::fromUtf8(outputBuffer_.left(end)));
            outputBuffer_.remove(0, end + 1);
        }
    }

    State state_ = State::idle;
    Observable<DashboardWindowState> window_;
    // The application's alerts and panels stay above the dashboard's window while it shows.
    TransientOwner transientOwner_;
    QTimer lifeTimer_;
    // The ping not answered yet (its seq), and whether a request went out after it.
    quint64 pingSeq_ = 0;
    bool pingAgain_ = false;
    QElapsedTimer pingSent_;
    // What the process had done by the last look, and whether it said anything since.
    std::optional<ProcessActivity> lastActivity_;
    bool heardSinceCheck_ = false;
    // The last show the process has not been seen to read with its web engine up.
    quint64 unansweredShowSeq_ = 0;
    bool answeredSinceStart_ = false;
    // This process was started for the requests of one that hung or ended.
    bool carriedAfterLoss_ = false;
    // It ended; what it wrote is still being handed out by the link.
    bool endedAwaitingLink_ = false;
    int endStatus_ = 0;
    std::unique_ptr<QProcess> process_;
    std::unique_ptr<DashboardChannel> channel_;
    std::unique_ptr<QWidget> anchor_;
    quint64 sentSeq_ = 0;
    quint64 nextRequest_ = 0;
    bool respawnWhenGone_ = false;
    std::deque<std::pair<QString, QVariantMap>> deferred_;
    std::map<quint64, std::function<void()>> chatPageCallbacks_;
    std::map<quint64, std::function<void(const QVariant&)>> evaluations_;
    QByteArray outputBuffer_;
    QByteArray errorTail_;
    // This process's web engine is up: an end after that is no failure to start.
    bool engineReady_ = false;
    QElapsedTimer engineStarting_;
    bool cannotStartAlertOpen_ = false;
    bool sandboxSwitchLogged_ = false;
    std::vector<std::function<void()>> retryCallbacks_;
};

std::unique_ptr<DashboardHost>& hostSlot() {
    static std::unique_ptr<DashboardHost> host;
    return host;
}

DashboardHost& host() {
    auto& slot = hostSlot();
    if (!slot)
        slot = std::make_unique<DashboardHost>();
    return *slot;
}

} // namespace

QString Dashboard::executablePath() {
    return Bundle::executableDir() + "/QuorvaneDashboard";
}

void Dashboard::setEffectiveUidForTesting(std::optional<uid_t> uid) {
    effectiveUidOverride() = uid;
}

void Dashboard::show(const Activation& activation) {
    host().show(activation);
}

void Dashboard::runOnChatPage(std::function<void()> callback) {
    host().runOnChatPage(std::move(callback));
}

void Dashboard::evaluateJavaScript(const QString& script,
                                   std::function<void(const QVariant&)> done) {
    host().evaluate(script, std::move(done));
}

bool Dashboard::isRunning() {
    return hostSlot() && hostSlot()->isRunning();
}

DashboardWindowState Dashboard::windowState() {
    return hostSlot() ? hostSlot()->window().get() : DashboardWindowState{};
}

bool Dashboard::isWindowVisible() {
    const DashboardWindowState state = windowState();
    if (state.visible && state.title.contains(QLatin1String("Dashboard")))
        return true;
    for (const QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->windowTitle().contains(QLatin1String("Dashboard")))
            return true;
    return false;
}

void Dashboard::observeWindowState(QObject* context, std::function<void()> changed) {
    host().window().subscribe(
        [changed = std::move(changed)](const DashboardWindowState&) { changed(); }, context);
}

void Dashboard::stop() {
    if (hostSlot())
        hostSlot()->stop();
}

void Dashboard::release() {
    MessageBoxPopover::releaseShared();
    SelfRepair::releaseShared();
    hostSlot().reset();
}

void Dashboard::setURLRouter(std::function<void(const QUrl&)> route) {
    router() = std::move(route);
}

void Dashboard::routeURL(const QUrl& url) {
    if (router())
        router()(url);
}

} // namespace qv
