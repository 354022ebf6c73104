/*
 * Builds the channel popover and supplies the panels, runtime commands and gateway restart used
 * when a channel is connected. Bound state is read from the gateway's JSON files whenever the
 * popover content is built, and a click on a row's button goes to that channel's binding. Blocking
 * work goes through inBackground() and widget changes come back through onMainThread(); both hold
 * the controller weakly and drop the step once it is gone. The panel on screen is tracked by the
 * guarded pointers qrPanel, qrPanelLabel and qrPanelImageView, which are to be touched on the main
 * thread. The WhatsApp flow reaches all this through a host of hooks rather than the controller
 * itself.
 */
#include "channels/ChannelPanelController.h"

#include "app/Paths.h"
#include "channels/ChannelPrompt.h"
#include "channels/LarkBinding.h"
#include "channels/QrCodeImage.h"
#include "channels/TelegramBinding.h"
#include "channels/WeixinBinding.h"
#include "channels/WhatsAppBinding.h"
#include "channels/WhatsAppQRPanel.h"
#include "platform/Alerts.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/MachineInfo.h"
#include "platform/Popover.h"
#include "platform/ProcessRunner.h"
#include "platform/Reachability.h"
#include "platform/Settings.h"
#include "platform/Spinner.h"
#include "platform/ToolPaths.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStringDecoder>
#include <QVBoxLayout>
#include <algorithm>

namespace qv {

namespace {

// Object names double as lookup keys: showPanel() finds a panel's message label by this one, and
// the status and image methods find the spinner by the next. A panel whose label has another name
// must set qrPanelLabel itself.
constexpr const char* kPanelLabelName = "qrPanelLabel";
constexpr const char* kPanelSpinnerName = "qrPanelSpinner";
// The click that closed the popover reaches the channel button after it; within this time it
// is that same click.
constexpr qint64 kPopoverClosingClickMs = 300;

// A file that can't be opened, is empty or doesn't parse gives nullopt. The false argument makes
// the parser return a discarded value instead of throwing. A file holding any valid JSON, even a
// bare null, is returned, so callers must check the shape themselves.
std::optional<nlohmann::json> readJsonFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    nlohmann::json value = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

// The object at "channels" > `name` in the gateway's configuration, when the file has that shape.
std::optional<nlohmann::json> readChannelSection(const QString& configPath,
                                                 const std::string& name) {
    const auto config = readJsonFile(configPath);
    if (!config || !config->is_object())
        return std::nullopt;
    const auto channels = config->find("channels");
    if (channels == config->end() || !channels->is_object())
        return std::nullopt;
    const auto entry = channels->find(name);
    if (entry == channels->end() || !entry->is_object())
        return std::nullopt;
    return *entry;
}

// Gives the text when all the bytes are valid UTF-8, and an empty string otherwise. Stateless
// makes a sequence cut off at the end count as an error instead of being kept for a next call.
QString decodeUtf8OrEmpty(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() converts lazily, so the result must be stored as a QString here; with auto,
    // hasError() would be asked before any conversion had run.
    const QString text = decoder.decode(bytes);
    return decoder.hasError() ? QString() : text;
}

// One row of the popover. The id selects the bound-state test in rowStates(), the click action and
// the row's object name; the name is UTF-8 and must be read with fromUtf8().
struct RowDefinition {
    const char* id;
    const char* name;
    QColor colour;
    QChar glyph;
};

// The order here is the order on screen, and makePanelContent() pairs these entries with
// rowStates() by index. Both id chains end in a plain else for "weixin", so a new row needs its
// own branch in each or it would be treated as that channel.
const RowDefinition kRows[] = {
    {"whatsapp", "WhatsApp", QColor::fromRgbF(0.07f, 0.77f, 0.45f), u'W'},
    {"telegram", "Telegram", QColor::fromRgbF(0.18f, 0.61f, 0.87f), u'T'},
    {"lark", "飞书 Lark", QColor::fromRgbF(0.04f, 0.54f, 0.94f), u'飞'},
    {"weixin", "微信", QColor::fromRgbF(0.07f, 0.77f, 0.35f), u'微'},
};

// The row's symbol: the channel colour behind its initial (there are no system symbols here).
QPixmap channelSymbol(const RowDefinition& row) {
    // The same 32 by 32 size as the label that shows it. The square is drawn from 2 to 30, which
    // leaves a transparent edge of 2 pixels on each side.
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(row.colour);
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(2, 2, 28, 28), 8, 8);
    QFont font = painter.font();
    font.setPixelSize(15);
    font.setWeight(QFont::Medium);
    painter.setFont(font);
    // The pen was switched off so the square gets no outline; without a new one the glyph would
    // not be drawn.
    painter.setPen(Qt::white);
    painter.drawText(QRectF(2, 2, 28, 28), Qt::AlignCenter, QString(row.glyph));
    return pixmap;
}

// A progress panel of fixed width whose height follows its content: a message that wraps,
// then or when a later step sets it, makes the panel taller instead of being cut.
class ProgressPanel final : public QWidget {
public:
    static constexpr int fixedWidth = 380;
    static constexpr int leastHeight = 160;

    ProgressPanel()
        : QWidget(nullptr, Qt::Tool | Qt::WindowTitleHint | Qt::CustomizeWindowHint |
                               Qt::WindowStaysOnTopHint) {
        setFixedSize(fixedWidth, leastHeight);
    }

    // Activating the layout first applies pending size changes, so the height is computed from the
    // current text. The panel never goes below leastHeight: content needing 120 gives 160, content
    // needing 210 gives 210. Without a layout the size stays as it is.
    void fitHeight() {
        if (QLayout* stack = layout()) {
            stack->activate();
            setFixedHeight(std::max(leastHeight, stack->totalHeightForWidth(fixedWidth)));
        }
    }

protected:
    bool event(QEvent* event) override {
        // The layout has taken the new text's size by the time the panel sees the request.
        const bool handled = QWidget::event(event);
        if (event->type() == QEvent::LayoutRequest)
            fitHeight();
        return handled;
    }
};

// Deleter of the shared pointer made in create(). A background step holds a strong reference while
// it runs, so the last one can be dropped on a worker thread, yet the destructor deletes widgets,
// which belong to the main thread. With no application object there is no event loop to rely on,
// and the deletion happens at once.
void deleteOnMain(ChannelPanelController* controller) {
    if (dispatch::isMainThread() || QCoreApplication::instance() == nullptr) {
        delete controller;
        return;
    }
    dispatch::onMain([controller] { delete controller; });
}

} // namespace

// Gathers the paths, addresses and app-wide services the controller uses into one value, so that a
// different environment can be given to create(). Paths and settings are read once, here.
ChannelEnvironment ChannelEnvironment::fromApp() {
    ChannelEnvironment env;
    env.gatewayConfigPath = Paths::gatewayConfigPath();
    env.weixinAccountsDir = Paths::weixinAccountsDir();
    env.weixinAccountsIndexPath = Paths::weixinAccountsIndexPath();
    env.cliPath = Paths::cliPath();
    env.runtimeEntryPath = Paths::runtimeEntryPath();
    env.nodePath =
        ChannelPanelController::defaultNodePath(MachineInfo::unameMachine(), Bundle::bundlePath());
    env.launchctlPath = ToolPaths::path(Tool::Launchctl);
    env.launchAgentPlistPath = Paths::launchAgentPlistPath();
    env.gatewayPort = static_cast<quint16>(Paths::mainPort);
    env.weixinBotBaseURL = DeploymentSettings::shared().weixinBotBaseURL;
    env.feishuAccountsURL = DeploymentSettings::shared().feishuAccountsURL;
    env.larkAccountsURL = DeploymentSettings::shared().larkAccountsURL;
    env.feishuOpenAPIURL = DeploymentSettings::shared().feishuOpenAPIURL;
    env.botFatherURL = QUrl(DeploymentSettings::shared().botFatherURL);
    // The hooks look up the shared objects when they are called, not when the environment is
    // built. The controller tests its hooks before calling them, so an environment may leave them
    // empty.
    env.track = [](EventTracker::Event event, const EventTracker::Params& params) {
        EventTracker::shared().track(event, params);
    };
    env.setGatewayStatus = [](GatewayStatus status) {
        GatewayManager::shared().status.set(status);
    };
    env.refreshGatewayStatus = [] { GatewayManager::shared().refreshStatus(); };
    env.openURL = [](const QUrl& url) { openWithDefaultBrowser(url); };
    env.gatewayToken = Paths::mainToken();
    env.whatsAppCredentialsDir = Paths::whatsAppCredentialsDir();
    env.gatewayLogPath = Paths::gatewayLogPath();
    env.restoreGatewayToken = [] { GatewayManager::restoreGatewayToken(); };
    return env;
}

ChannelPanelController& ChannelPanelController::shared() {
    // Never destroyed: background steps may still refer to it at exit, and its widgets must
    // not outlive the application object.
    static const auto* const instance =
        new std::shared_ptr<ChannelPanelController>(create(ChannelEnvironment::fromApp()));
    return **instance;
}

// The controller has to be owned by a shared pointer: inBackground(), onMainThread() and the
// button handlers start from weak_from_this(), which is empty for an object built any other way,
// and their work would then silently not run.
std::shared_ptr<ChannelPanelController> ChannelPanelController::create(ChannelEnvironment env) {
    return std::shared_ptr<ChannelPanelController>(new ChannelPanelController(std::move(env)),
                                                   &deleteOnMain);
}

// The three bindings made here receive a reference to a controller that is still under
// construction, when weak_from_this() is still empty. The WhatsApp binding needs that pointer for
// its hooks, which whatsApp() can provide because it runs later.
ChannelPanelController::ChannelPanelController(ChannelEnvironment environment)
    : env_(std::move(environment)), telegram_(std::make_unique<TelegramBinding>(*this)),
      lark_(std::make_unique<LarkBinding>(*this)), weixin_(std::make_unique<WeixinBinding>(*this)) {
}

// Both are guarded pointers, so a widget that has already been deleted reads as null and the
// delete does nothing. deleteOnMain() brings this to the main thread while an application exists.
ChannelPanelController::~ChannelPanelController() {
    delete popover_.data();
    delete qrPanel.data();
}

void ChannelPanelController::track(EventTracker::Event event,
                                   const EventTracker::Params& params) const {
    if (env_.track)
        env_.track(event, params);
}

// Runs the step on a worker thread. The weak pointer is locked when the step starts, so queued
// work doesn't keep the controller alive, but a step that has begun keeps it until it returns. If
// the controller is already gone the step is dropped without notice, so nothing may wait for it
// unconditionally.
void ChannelPanelController::inBackground(std::function<void(ChannelPanelController&)> step) {
    std::weak_ptr<ChannelPanelController> weak = weak_from_this();
    dispatch::onGlobal(dispatch::Qos::UserInitiated, [weak, step = std::move(step)] {
        if (const auto self = weak.lock())
            step(*self);
    });
}

// The counterpart for returning to the widgets, with the same rule: the step is skipped if the
// controller went away in the meantime. Steps receive the controller as an argument and should use
// that rather than capture this.
void ChannelPanelController::onMainThread(std::function<void(ChannelPanelController&)> step) {
    std::weak_ptr<ChannelPanelController> weak = weak_from_this();
    dispatch::onMain([weak, step = std::move(step)] {
        if (const auto self = weak.lock())
            step(*self);
    });
}

// ---- Bound state ----

std::optional<QString> ChannelPanelController::readWhatsAppAllowFrom() const {
    // Gives the first allowed number, provided the whole list is made of strings. ["+1", "+2"]
    // gives "+1", while ["+1", 5], ["", "+1"] and [] give nothing. Unlike readChannelConfig(),
    // this doesn't look at "enabled".
    const auto whatsapp = readChannelSection(env_.gatewayConfigPath, "whatsapp");
    if (!whatsapp)
        return std::nullopt;
    const auto allow = whatsapp->find("allowFrom");
    if (allow == whatsapp->end() || !allow->is_array() || allow->empty())
        return std::nullopt;
    for (const auto& entry : *allow) {
        if (!entry.is_string())
            return std::nullopt;
    }
    const std::string first = allow->front().get<std::string>();
    if (first.empty())
        return std::nullopt;
    return QString::fromStdString(first);
}

std::optional<QString> ChannelPanelController::readChannelConfig(const QString& channel,
                                                                 const QString& key) const {
    // A value counts when the section has "enabled" set to the boolean true and the key holds a
    // non-empty string. A missing "enabled", or the string "true", reads as not configured.
    const auto entry = readChannelSection(env_.gatewayConfigPath, channel.toStdString());
    if (!entry)
        return std::nullopt;
    const auto enabled = entry->find("enabled");
    if (enabled == entry->end() || !enabled->is_boolean() || !enabled->get<bool>())
        return std::nullopt;
    const auto value = entry->find(key.toStdString());
    if (value == entry->end() || !value->is_string() || value->get<std::string>().empty())
        return std::nullopt;
    return QString::fromStdString(value->get<std::string>());
}

// True for a non-empty array made up of strings. A single entry of another type makes the whole
// index count as having no accounts, and so does a file that can't be read or parsed.
bool ChannelPanelController::hasWeixinAccounts() const {
    const auto index = readJsonFile(env_.weixinAccountsIndexPath);
    if (!index || !index->is_array() || index->empty())
        return false;
    for (const auto& id : *index) {
        if (!id.is_string())
            return false;
    }
    return true;
}

// Reads the files again on each call and caches nothing, so the result reflects what is on disk
// now. Files that are missing or malformed make a row unbound rather than raise an error.
std::vector<ChannelRowState> ChannelPanelController::rowStates() const {
    std::vector<ChannelRowState> rows;
    for (const RowDefinition& def : kRows) {
        ChannelRowState row{def.id, QString::fromUtf8(def.name), false, {}};
        if (row.id == "whatsapp") {
            if (const auto first = readWhatsAppAllowFrom()) {
                row.bound = true;
                row.statusText = "已连接 " + *first;
            }
        } else if (row.id == "telegram") {
            row.bound = readChannelConfig("telegram", "botToken").has_value();
        } else if (row.id == "lark") {
            // The row is called "lark", but its settings are under "feishu" in the gateway's
            // configuration.
            row.bound = readChannelConfig("feishu", "appId").has_value();
        } else {
            row.bound = hasWeixinAccounts();
        }
        // The WhatsApp branch has already put the number into its text; the other bound rows get
        // the plain wording here. Unbound rows keep an empty text, and the panel gives them no
        // status label.
        if (row.bound && row.statusText.isEmpty())
            row.statusText = "已连接";
        rows.push_back(row);
    }
    return rows;
}

// ---- Panel ----

std::unique_ptr<QWidget> ChannelPanelController::makePanelContent() {
    // The content is a snapshot: nothing here updates a row after a binding succeeds, and the next
    // opening of the popover builds it anew. Widgets created without a parent are taken over by
    // the container as they are added to its layouts.
    auto container = std::make_unique<QWidget>();
    container->setObjectName("channelPanel");
    // 300 wide, wider only when a row needs it (a long bound number in a large font): its
    // texts show whole, and every row, stretched to the panel, keeps its button on the right.
    container->setMinimumWidth(300);
    auto* stack = new QVBoxLayout(container.get());
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(12);
    stack->setAlignment(Qt::AlignTop);

    auto* title = new QLabel("连接 Channel");
    title->setObjectName("channelPanelTitle");
    QFont titleFont = title->font();
    titleFont.setPointSizeF(14);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    stack->addWidget(title);

    const std::vector<ChannelRowState> states = rowStates();
    std::weak_ptr<ChannelPanelController> weak = weak_from_this();
    for (size_t i = 0; i < states.size(); ++i) {
        const RowDefinition& def = kRows[i];
        const ChannelRowState& state = states[i];
        auto* row = new QWidget;
        row->setObjectName("channelRow." + state.id);
        // A screen reader tells the four "连接" buttons apart by their row.
        row->setAccessibleName(state.name);
        // 268 is the panel's least width of 300 minus the two side margins of 16.
        row->setMinimumWidth(268);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(10);

        auto* symbol = new QLabel;
        symbol->setFixedSize(32, 32);
        symbol->setPixmap(channelSymbol(def));
        rowLayout->addWidget(symbol, 0, Qt::AlignVCenter);

        auto* nameBlock = new QVBoxLayout;
        nameBlock->setSpacing(2);
        auto* name = new QLabel(state.name);
        name->setObjectName("name");
        QFont nameFont = name->font();
        nameFont.setPointSizeF(13);
        nameFont.setWeight(QFont::Medium);
        name->setFont(nameFont);
        nameBlock->addWidget(name);
        if (state.bound) {
            auto* status = new QLabel(state.statusText);
            status->setObjectName("status");
            // The text carries a value from the configuration file. A label would otherwise detect
            // markup in it and render it as rich text.
            status->setTextFormat(Qt::PlainText);
            QFont statusFont = status->font();
            statusFont.setPointSizeF(10);
            status->setFont(statusFont);
            status->setStyleSheet("color: #34c759;");
            nameBlock->addWidget(status);
        }
        rowLayout->addLayout(nameBlock);
        rowLayout->addStretch(1);

        auto* button = new QPushButton(state.bound ? "重新连接" : "连接");
        button->setObjectName("connect");
        button->setFixedSize(60, 28);
        const QString id = state.id;
        // The button is also the context object, so the connection ends with it. The handler keeps
        // a weak pointer and its own copy of the id, since the row states are local to this
        // method.
        QObject::connect(button, &QPushButton::clicked, button, [weak, id] {
            const auto self = weak.lock();
            if (!self)
                return;
            if (id == "whatsapp")
                self->connectWhatsApp();
            else if (id == "telegram")
                self->connectTelegram();
            else if (id == "lark")
                self->connectLark();
            else
                self->connectWeixin();
        });
        rowLayout->addWidget(button, 0, Qt::AlignVCenter);
        stack->addWidget(row);
    }
    return container;
}

// Opens the popover under the anchor, or closes it when it is showing. A click arriving less than
// 300 ms after a dismissal is ignored: at 120 ms the popover stays closed, at 450 ms it opens
// again. Before the first dismissal the timer is invalid and the test doesn't apply. Without an
// anchor the popover isn't positioned here.
void ChannelPanelController::togglePopover(QWidget* anchor) {
    if (popover_ && popover_->isVisible()) {
        closePopover();
        return;
    }
    closePopover();
    // The press on the channel button that just closed the popover is not a new one.
    if (popoverDismissed_.isValid() && popoverDismissed_.elapsed() < kPopoverClosingClickMs)
        return;
    // A transient popover: a click outside closes it, and closing deletes it, which clears
    // the pointer (the popover's "did close").
    auto* popup = new Popover;
    popup->setObjectName("channelPopover");
    popup->setWindowTitle("连接 Channel");
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setFrameShape(QFrame::StyledPanel);
    // Starts the timer that togglePopover() checks on the next click. The popover may outlive the
    // controller, hence the weak pointer.
    QObject::connect(popup, &Popover::dismissed, popup, [weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->popoverDismissed_.start();
    });
    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(makePanelContent().release());
    // The width is read below to centre the popover, so the size has to be settled first.
    popup->adjustSize();
    if (anchor != nullptr) {
        const QPoint below = anchor->mapToGlobal(QPoint(0, anchor->height()));
        // Centres the popover on the anchor: an anchor at x 1000, 40 wide, with a popover 300 wide
        // gives 1000 + 20 - 150 = 870.
        int x = below.x() + anchor->width() / 2 - popup->width() / 2;
        if (const QScreen* screen = anchor->screen()) {
            const QRect area = screen->availableGeometry();
            // Keeps the popover on the anchor's screen. With an area from 0 to 1919 and a width of
            // 300, x is held to at most 1619. The inner max covers a popover wider than the
            // screen: the upper bound would otherwise fall below the lower one, which std::clamp
            // doesn't allow.
            x = std::clamp(x, area.left(), std::max(area.left(), area.right() - popup->width()));
        }
        popup->move(x, below.y() + 4);
    }
    popover_ = popup;
    popup->popUp();
}

// Closing deletes the popover, but Qt defers that deletion to the event loop. Clearing the pointer
// at once lets togglePopover() build a new one without meeting the old one.
void ChannelPanelController::closePopover() {
    if (popover_)
        popover_->close();
    popover_.clear();
}

// The guarded pointer serves as a sign of life for the reload callback: showChannelError() calls
// it only while the dashboard object still exists.
void ChannelPanelController::setDashboardController(QPointer<QObject> dashboard,
                                                    std::function<void()> reload) {
    dashboard_ = std::move(dashboard);
    reloadDashboard_ = std::move(reload);
}

// ---- Row actions ----

void ChannelPanelController::connectWhatsApp() {
    whatsApp().connectWhatsApp();
}

// Created on first use and kept from then on. Any call that goes through here, even
// cancelQRPanel() or isWhatsAppEnabled(), creates the binding if it doesn't exist yet.
WhatsAppBinding& ChannelPanelController::whatsApp() {
    if (!whatsApp_)
        whatsApp_ = WhatsAppBinding::create(makeWhatsAppHost());
    return *whatsApp_;
}

void ChannelPanelController::cancelQRPanel() {
    whatsApp().cancelQRPanel();
}

bool ChannelPanelController::isWhatsAppEnabled() {
    return whatsApp().isWhatsAppEnabled();
}

void ChannelPanelController::connectTelegram() {
    telegram_->connectTelegram();
}

void ChannelPanelController::connectLark() {
    lark_->connectLark();
}

void ChannelPanelController::connectWeixin() {
    weixin_->connectWeixin();
}

// ---- Runtime command line ----

QString ChannelPanelController::defaultNodePath(const QString& unameMachine,
                                                const QString& bundlePath) {
    // A machine name containing "arm" selects the arm64 folder, and anything else selects x86_64.
    // The bundle's own node is used when that file exists: "/Apps/Q.app" with "arm64" gives
    // "/Apps/Q.app/Contents/Resources/node/arm64/node". Otherwise the installed application's path
    // is returned without a check that it exists.
    const QString folder = unameMachine.contains("arm") ? "arm64" : "x86_64";
    const QString inBundle = bundlePath + "/Contents/Resources/node/" + folder + "/node";
    if (!bundlePath.isEmpty() && QFileInfo(inBundle).isFile())
        return inBundle;
    return "/Applications/Quorvane.app/Contents/Resources/node/" + folder + "/node";
}

bool ChannelPanelController::hasCLI() const {
    return QFileInfo::exists(env_.cliPath);
}

// Runs the command on a worker thread and calls the completion on that same thread, so a
// completion that touches widgets must go through onMainThread(). If the controller is gone before
// the step starts, neither the command nor the completion runs.
void ChannelPanelController::runCLI(const QStringList& arguments,
                                    std::function<void(const CLIResult&)> completion,
                                    const QByteArray& standardInput, const QString& secret) {
    inBackground([arguments, completion = std::move(completion), standardInput,
                  secret](ChannelPanelController& self) {
        const CLIResult result = self.runCLISync(arguments, standardInput, secret);
        if (completion)
            completion(result);
    });
}

// Blocks until the process ends or times out, so it should be called from a background step. The
// result's text is for logs and alerts: the merged output, or the reason when the process couldn't
// be started.
CLIResult ChannelPanelController::runCLISync(const QStringList& arguments,
                                             const QByteArray& standardInput,
                                             const QString& secret) {
    ProcessRequest request;
    request.program = env_.nodePath;
    // Node takes the script path as its first argument, so the entry file must come before the
    // profile option and the caller's arguments.
    request.arguments = QStringList{env_.runtimeEntryPath, "--profile", "quorvane"} + arguments;
    request.mergeOutput = true;
    request.standardInput = standardInput;
    request.timeoutSeconds = env_.cliTimeoutSeconds;
    const ProcessResult result = ProcessRunner::run(request);
    if (!result.started)
        return {false, result.errorText};
    // Output that isn't valid UTF-8 becomes empty. This doesn't affect success, which is taken
    // from the process result.
    QString output = decodeUtf8OrEmpty(result.standardOutput);
    // A runtime that echoes what it was given must not carry the secret into a log or an alert.
    if (!secret.isEmpty())
        output.replace(secret, "[redacted]");
    // The note gets its own line when there is output: "abc" becomes "abc\ntimed out", and no
    // output gives just "timed out".
    if (result.timedOut)
        output += (output.isEmpty() ? "" : "\n") + QStringLiteral("timed out");
    return {result.succeeded(), output};
}

// Sends the value as JSON on standard input, with "-" standing in its place among the arguments,
// so the value itself doesn't appear in the process's command line. The string abc is sent with
// its quotes, as "abc", while the text to be redacted is the bare string. The secret flag has an
// effect for string values alone.
CLIResult ChannelPanelController::setConfigValueSync(const QString& key,
                                                     const nlohmann::json& value, bool secret) {
    const std::string text = value.dump();
    const QString secretText =
        secret && value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
    return runCLISync({"config", "set", key, "-", "--json"}, QByteArray::fromStdString(text),
                      secretText);
}

// ---- Restart ----

void ChannelPanelController::runLaunchctlSync(const QStringList& arguments) const {
    // With no launchctl path the call does nothing. Otherwise it blocks until the tool finishes,
    // and its output goes to the log. No result is returned, so callers learn whether the gateway
    // came back by probing it with isGatewayUp().
    if (env_.launchctlPath.isEmpty())
        return;
    ProcessRequest request;
    request.program = env_.launchctlPath;
    request.arguments = arguments;
    request.mergeOutput = true;
    request.timeoutSeconds = 120;
    const ProcessResult result = ProcessRunner::run(request);
    if (!result.standardOutput.trimmed().isEmpty())
        logLine("launchctl", QString::fromUtf8(result.standardOutput.trimmed()));
}

bool ChannelPanelController::isGatewayUp() const {
    return Reachability::httpResponds(env_.gatewayPort, 2.0, "/");
}

// Sets a label directly, so it belongs on the main thread; the restart step posts it there. The
// status hook is called even when no panel is open.
void ChannelPanelController::setRestartingMessage() {
    if (env_.setGatewayStatus)
        env_.setGatewayStatus(GatewayStatus::starting);
    if (qrPanelLabel)
        qrPanelLabel->setText("服务重启中，预计 10-15 秒...");
}

void ChannelPanelController::restartChannelGateway(const QString& label,
                                                   std::function<void()> onReady) {
    // Runs on the caller's thread, so the restart has to be started from the main thread. The rest
    // blocks for many seconds and is therefore moved to a background step.
    if (qrPanelLabel)
        qrPanelLabel->setText(label);
    inBackground([onReady = std::move(onReady)](ChannelPanelController& self) {
        const QString plist = self.env_.launchAgentPlistPath;
        self.runLaunchctlSync({"unload", plist});
        Clock::shared().sleep(0.5);
        // With -w, launchd also overrides a disabled mark on the job, so an agent that had been
        // disabled is loaded as well.
        self.runLaunchctlSync({"load", "-w", plist});
        self.onMainThread([](ChannelPanelController& c) { c.setRestartingMessage(); });
        // The 20-s window runs through the clock seam like the pauses inside it.
        QElapsedTimer elapsed;
        elapsed.start();
        const qint64 windowMs = Clock::shared().timerMilliseconds(20);
        bool ready = false;
        // Sleeps before it probes, so the first answer is taken after about a second. The limit is
        // tested at the start of a round: one that begins at 19.9 s still sleeps and probes, so
        // the wait can run somewhat past 20 s.
        while (elapsed.elapsed() < windowMs) {
            Clock::shared().sleep(1);
            if (self.isGatewayUp()) {
                ready = true;
                break;
            }
        }
        // The order matters. The panel stays above other windows, so it is closed before an error
        // is shown, and closing it before onReady() means a panel opened by that callback isn't
        // closed by this step. On a timeout onReady() is not called.
        self.onMainThread([ready, onReady](ChannelPanelController& c) {
            if (c.env_.refreshGatewayStatus)
                c.env_.refreshGatewayStatus();
            c.closeQRPanel();
            if (ready) {
                if (onReady)
                    onReady();
            } else {
                c.showError("Gateway 重启超时，请稍后重试");
            }
        });
    });
}

// ---- Panels ----

std::unique_ptr<QWidget> ChannelPanelController::makeProgressPanel(const QString& message,
                                                                   const QString& title) {
    // Builds a panel without showing it. It has a side effect: qrPanelLabel points at the new
    // label as soon as this returns, so later messages go to the newest panel even if it never
    // becomes qrPanel.
    auto panel = std::make_unique<ProgressPanel>();
    panel->setObjectName("channelProgressPanel");
    // Showing the panel doesn't take the focus by itself. showPanel() activates it explicitly,
    // while the side progress panel is just shown and raised.
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setWindowTitle(title);
    auto* stack = new QVBoxLayout(panel.get());
    stack->setSpacing(12);
    stack->addStretch(1);
    auto* spinner = new QProgressBar;
    spinner->setRange(0, 0); // indeterminate: it animates by itself
    spinner->setTextVisible(false);
    spinner->setFixedWidth(200);
    stack->addWidget(spinner, 0, Qt::AlignHCenter);
    auto* label = new QLabel(message);
    label->setObjectName(kPanelLabelName);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    QFont font = label->font();
    font.setPointSizeF(13);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    // The whole width: aligned, it would get its one-line width and height and cut what wraps.
    stack->addWidget(label);
    stack->addStretch(1);
    qrPanelLabel = label;
    // Settles the height before the panel is handed out, because showPanel() centres it by its
    // current size.
    panel->fitHeight();
    return panel;
}

std::unique_ptr<QWidget> ChannelPanelController::makeWhatsAppProgressPanel(const QString& message) {
    return makeProgressPanel(message, "WhatsApp 绑定");
}
std::unique_ptr<QWidget> ChannelPanelController::makeTelegramProgressPanel(const QString& message) {
    return makeProgressPanel(message, "Telegram 连接");
}
std::unique_ptr<QWidget> ChannelPanelController::makeLarkProgressPanel(const QString& message) {
    return makeProgressPanel(message, "飞书 Lark 连接");
}
std::unique_ptr<QWidget> ChannelPanelController::makeWeixinProgressPanel(const QString& message) {
    return makeProgressPanel(message, "微信绑定");
}

// Takes ownership of the panel and makes it the current one, replacing any previous panel. From
// here the panel lives until closeQRPanel() clears it, another panel replaces it, it deletes
// itself on closing, or the controller is destroyed.
void ChannelPanelController::showPanel(std::unique_ptr<QWidget> panel) {
    QWidget* old = qrPanel.data();
    QWidget* shown = panel.release();
    // The pointer changes before the old panel is closed. The WhatsApp code panel's closing hook
    // compares itself with qrPanel, so a panel being replaced isn't taken for one the user closed,
    // and it doesn't clear the pointers of its successor.
    qrPanel = shown;
    if (auto* label = shown->findChild<QLabel*>(kPanelLabelName))
        qrPanelLabel = label;
    if (old != nullptr && old != shown) {
        old->close();
        // A panel that deletes itself on closing is already scheduled for deletion; Qt ignores the
        // repeated request.
        old->deleteLater();
    }
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        shown->move(area.center() - QPoint(shown->width() / 2, shown->height() / 2));
    }
    shown->show();
    shown->raise();
    shown->activateWindow();
}

// With clear, the panel is forgotten and deleted. Without it, a progress panel is just hidden and
// stays current, so its label can still be set and the next showPanel() disposes of it. A panel
// that deletes itself on closing goes away in either case, and the guarded pointers then become
// null.
void ChannelPanelController::closeQRPanel(bool clear) {
    if (QWidget* panel = qrPanel.data()) {
        // close() can run the closing hook, which clears qrPanel; the local pointer keeps the
        // panel reachable for the steps below.
        panel->close();
        if (clear) {
            qrPanel.clear();
            qrPanelLabel.clear();
            qrPanelImageView.clear();
            panel->deleteLater();
        }
    }
}

// Can be called from a background step: the text is copied and the label is looked up when the
// main thread runs this, so a panel closed in the meantime is simply skipped.
void ChannelPanelController::setPanelMessage(const QString& text) {
    onMainThread([text](ChannelPanelController& self) {
        if (self.qrPanelLabel)
            self.qrPanelLabel->setText(text);
    });
}

// Replaces a visible code with a spinner and sets the message. On a panel without a code, just the
// message changes. It touches widgets directly, so unlike setPanelMessage() it has to be called on
// the main thread.
void ChannelPanelController::showQRPanelStatus(const QString& text) {
    if (!qrPanelLabel)
        return;
    // isHidden() asks about the label's own state, so a code in a panel that isn't on screen yet
    // still counts as shown.
    if (QLabel* image = qrPanelImageView.data(); image != nullptr && !image->isHidden()) {
        image->hide();
        QWidget* parent = image->parentWidget();
        auto* stack = parent != nullptr ? qobject_cast<QBoxLayout*>(parent->layout()) : nullptr;
        if (stack != nullptr) {
            // One spinner per panel: a code shown again and hidden again reuses it.
            auto* spinner =
                parent->findChild<Spinner*>(kPanelSpinnerName, Qt::FindDirectChildrenOnly);
            if (spinner == nullptr) {
                spinner = new Spinner(48);
                spinner->setObjectName(kPanelSpinnerName);
                // Placed first in the layout, the spinner also becomes a direct child of the same
                // parent, which is what lets the search above find it next time.
                stack->insertWidget(0, spinner, 0, Qt::AlignHCenter);
            }
            spinner->show();
        }
    }
    qrPanelLabel->setForegroundRole(QPalette::PlaceholderText);
    qrPanelLabel->setText(text);
}

QImage ChannelPanelController::makeQRImage(const QString& text, int scale) {
    return QrCodeImage::make(text, scale);
}

// Reverses showQRPanelStatus(): the code is shown again and the spinner is hidden, not deleted.
// The message is left as it was, so the caller has to set a new one if needed. Without an image
// label in the current panel nothing happens.
void ChannelPanelController::showQRPanelImage(const QPixmap& image) {
    QLabel* view = qrPanelImageView.data();
    if (view == nullptr)
        return;
    view->setPixmap(image);
    view->show();
    // The code takes the spinner's place again rather than sharing the panel with it.
    if (QWidget* parent = view->parentWidget()) {
        if (auto* spinner =
                parent->findChild<Spinner*>(kPanelSpinnerName, Qt::FindDirectChildrenOnly))
            spinner->hide();
    }
}

void ChannelPanelController::updateWhatsAppQRStatus(const QString& text) {
    showQRPanelStatus(text);
}

// ---- Alerts ----

void ChannelPanelController::showError(const QString& message) {
    Alerts::run({"错误", message, {"好的"}, AlertStyle::Critical});
}

// The dashboard is checked after the alert has been run, so one that disappeared in the meantime
// isn't reloaded.
void ChannelPanelController::showChannelError(const QString& message) {
    showError(message);
    if (dashboard_ && reloadDashboard_)
        reloadDashboard_();
}

void ChannelPanelController::showCLINotFound() {
    // The panel stays above other windows, so it is closed before the alert. Passing false keeps
    // the panel pointers, as opposed to a full clearing.
    closeQRPanel(false);
    showError("找不到 vantorix 命令，请确认已安装");
}

void ChannelPanelController::showConfigWriteFailed(const QString& key) {
    closeQRPanel(false);
    showError("写入配置失败（" + key + "），请重试");
}

// ---- WhatsApp ----

WhatsAppBindingHost ChannelPanelController::makeWhatsAppHost() {
    // The hooks hold the controller weakly because it owns the binding that stores them; strong
    // pointers would form a cycle and neither would be freed. A hook whose controller is gone does
    // nothing or returns a neutral result.
    const std::weak_ptr<ChannelPanelController> weak = weak_from_this();
    // Every hook runs while the controller exists: it lives as long as the process, and
    // tests keep theirs until their flows have ended.
    auto self = [weak]() { return weak.lock(); };
    WhatsAppBindingHost host;
    host.closePopover = [self] {
        if (auto c = self())
            c->closePopover();
    };
    host.showProgressPanel = [self](const QString& message) {
        if (auto c = self())
            c->showPanel(c->makeWhatsAppProgressPanel(message));
    };
    host.setPanelLabel = [self](const QString& text) {
        if (auto c = self(); c && c->qrPanelLabel)
            c->qrPanelLabel->setText(text);
    };
    host.closePanel = [self](bool clear) {
        if (auto c = self())
            c->closeQRPanel(clear);
    };
    // Shows the code and connects the panel's two ways of ending: its cancel button, and any
    // closing of the window.
    host.showQRPanel = [self](const QImage& qr) {
        auto c = self();
        if (!c)
            return;
        auto panel = std::make_unique<WhatsAppQRPanel>(qr);
        WhatsAppQRPanel* const raw = panel.get();
        // Closed by its button or by a failure that only closes it, it still goes away.
        raw->setAttribute(Qt::WA_DeleteOnClose);
        raw->onCancel = [self] {
            if (auto controller = self())
                controller->whatsApp_->cancelQRPanel();
        };
        // Runs for any closing of the panel, but acts only while it is still the current one. The
        // binding is told first, then all three pointers are cleared so that later messages find
        // no panel.
        raw->onClosing = [self, raw] {
            auto controller = self();
            if (!controller || controller->qrPanel.data() != raw)
                return;
            controller->whatsApp_->qrPanelClosed();
            controller->qrPanel.clear();
            controller->qrPanelLabel.clear();
            controller->qrPanelImageView.clear();
        };
        c->showPanel(std::move(panel));
        // Set after showPanel(), which may have picked a label by its object name; the hint label
        // has to win. Status texts and refreshed codes go to these two widgets from now on.
        c->qrPanelLabel = raw->hintLabel();
        c->qrPanelImageView = raw->imageView();
    };
    host.showQRPanelStatus = [self](const QString& text) {
        if (auto c = self())
            c->updateWhatsAppQRStatus(text);
    };
    host.setRestartingMessage = [self] {
        if (auto c = self())
            c->setRestartingMessage();
    };
    host.showChannelError = [self](const QString& message) {
        if (auto c = self())
            c->showChannelError(message);
    };
    // Shows a second progress panel beside the current one without making it qrPanel, so the
    // current panel stays open. The returned function closes it, and does nothing once the panel
    // has been deleted. With no controller an empty function is returned, so the caller can call
    // the result in either case.
    host.showSideProgress = [self](const QString& message) -> std::function<void()> {
        auto c = self();
        if (!c)
            return [] {};
        QPointer<QWidget> panel = c->makeWhatsAppProgressPanel(message).release();
        panel->show();
        panel->raise();
        return [panel] {
            if (panel) {
                panel->close();
                panel->deleteLater();
            }
        };
    };
    host.askPhone = [] {
        PromptSpec spec;
        spec.messageText = QStringLiteral("✅ WhatsApp 已连接！");
        spec.informativeText =
            QStringLiteral("为了安全，请输入你的 WhatsApp 手机号（只有这个号码才能跟 AI "
                           "聊天）。\n留空或跳过则允许所有人发消息。");
        spec.buttons = {QStringLiteral("确认"), QStringLiteral("跳过")};
        spec.fields = {PromptField{QStringLiteral("+86 13800138000"),
                                   {},
                                   false,
                                   QSize(260, 24),
                                   QStringLiteral("WhatsApp 手机号")}};
        const PromptAnswer answer = ChannelPrompt::run(spec);
        // value(0) gives an empty string when the answer holds no field values, so the caller
        // receives a button and a text whatever happened in the prompt.
        return std::make_pair(answer.button, answer.values.value(0));
    };
    host.showBindSuccess = [] {
        Alerts::run(
            {QStringLiteral("🎉 WhatsApp 绑定成功"),
             QStringLiteral("现在打开手机 WhatsApp，给自己发一条消息，我会帮你转给 AI 回复。"),
             {QStringLiteral("好的")},
             AlertStyle::Informational});
    };
    host.refreshGatewayStatus = [self] {
        if (auto c = self(); c && c->env_.refreshGatewayStatus)
            c->env_.refreshGatewayStatus();
    };
    host.track = [self](EventTracker::Event event, const EventTracker::Params& params) {
        if (auto c = self())
            c->track(event, params);
    };
    // Runs the command in the calling thread and blocks until it ends, so the binding should call
    // it off the main thread. A missing controller is reported as a failure with an empty text.
    host.setConfigValue = [self](const QString& key, const nlohmann::json& value) {
        auto c = self();
        if (!c)
            return std::make_pair(false, QString());
        const CLIResult result = c->setConfigValueSync(key, value);
        return std::make_pair(result.success, result.output);
    };
    host.runLaunchctlSync = [self](const QStringList& arguments) {
        if (auto c = self())
            c->runLaunchctlSync(arguments);
    };
    host.isGatewayUp = [self] {
        auto c = self();
        return c && c->isGatewayUp();
    };
    host.restoreGatewayToken = [self] {
        if (auto c = self(); c && c->env_.restoreGatewayToken)
            c->env_.restoreGatewayToken();
    };
    // These values are copied when the host is built, and whatsApp() builds it once; the binding
    // keeps working with them for as long as it exists.
    host.endpoint = {env_.gatewayPort, env_.gatewayToken};
    host.gatewayConfigPath = env_.gatewayConfigPath;
    host.whatsAppCredentialsDir = env_.whatsAppCredentialsDir;
    host.gatewayLogPath = env_.gatewayLogPath;
    host.launchAgentPlistPath = env_.launchAgentPlistPath;
    host.cliPath = env_.cliPath;
    return host;
}

} // namespace qv
