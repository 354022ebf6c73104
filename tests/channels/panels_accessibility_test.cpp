// The panels the dashboard's bar opens, read and pressed as a screen reader does: over the
// accessibility bus, with this process's event loop answering. Runs on an X server of its own
// (tests/support/with-accessibility-bus.sh).
#include "account/MessageService.h"
#include "app/DashboardChannel.h"
#include "channel_fixture.h"
#include "channels/LarkBinding.h"
#include "channels/TelegramBinding.h"
#include "channels/WeixinBinding.h"
#include "channels/WhatsAppQRPanel.h"
#include "dashboard/MessageBoxPopover.h"
#include "dashboard/MessageRowView.h"
#include "dashboard/ModelProgressPanel.h"
#include "dashboard/RepairProgressPanel.h"

#include <QApplication>
#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>
#include <QVBoxLayout>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

using qvtest::ChannelTest;

namespace {

// One object of the application as the accessibility bus shows it.
struct Node {
    QString path; // child indices from the application, joined by dots
    QString role;
    QString name;
    QStringList actions;
};

// Cuts the last index off: "0.2.5" gives "0.2". A path without a dot belongs to a top-level window
// and gives an empty string.
QString parentOf(const QString& path) {
    const qsizetype dot = path.lastIndexOf('.');
    return dot < 0 ? QString() : path.left(dot);
}

// The dot added to the ancestor's path keeps siblings apart: "1.2" must not count "1.20" as a
// descendant. It also means that a node is never inside itself.
bool isInside(const Node& node, const Node& ancestor) {
    return node.path.startsWith(ancestor.path + ".");
}

// What the screen reader's side found; every lookup fails the test loudly.
struct Tree {
    // window() and inside() return pointers into this vector, so they hold only while the tree
    // lives and its nodes are left alone.
    std::vector<Node> nodes;

    // Windows are the application's direct children, so their paths are a single index without a
    // dot; the empty path is ruled out as well. The first match wins. The null result lets callers
    // use the pointer as a yes or no while they wait for a window.
    const Node* window(const QString& name) const {
        for (const Node& node : nodes)
            if (!node.path.contains('.') && !node.path.isEmpty() && node.name == name)
                return &node;
        return nullptr;
    }
    // Looks at every depth below the ancestor. An empty role matches any role, while the name must
    // match exactly. All matches are returned, not just the first, so that tests can insist on
    // exactly one.
    std::vector<const Node*> inside(const Node& ancestor, const QString& role,
                                    const QString& name) const {
        std::vector<const Node*> found;
        for (const Node& node : nodes)
            if (isInside(node, ancestor) && (role.isEmpty() || node.role == role) &&
                node.name == name)
                found.push_back(&node);
        return found;
    }
    QStringList describe() const {
        QStringList lines;
        for (const Node& node : nodes)
            lines << node.path + " " + node.role + " '" + node.name + "'";
        return lines;
    }
};

// Runs the reader script without stopping the event loop: the application answers the
// script's questions from that loop.
std::optional<QByteArray> runReader(const QStringList& arguments) {
    QProcess reader;
    // Standard output has to stay pure JSON lines for readTree, so the script's errors are kept
    // apart and quoted only when it fails.
    reader.setProcessChannelMode(QProcess::SeparateChannels);
    reader.start(QV_SYSTEM_PYTHON3, QStringList{QV_ATSPI_TREE} + arguments);
    if (!reader.waitForStarted(10000))
        return std::nullopt;
    // QProcess::waitForFinished would block this thread, and the script would then wait for
    // answers that the application cannot give. Polling the state inside waitUntil keeps those
    // answers coming, for up to 60 seconds.
    const bool ended =
        qvtest::waitUntil([&] { return reader.state() == QProcess::NotRunning; }, 60000);
    if (!ended) {
        // A killed process still has to be reaped before the QProcess goes out of scope, hence the
        // short blocking wait. Nothing needs the event loop any more at this point.
        reader.kill();
        reader.waitForFinished(5000);
        ADD_FAILURE() << "the accessibility reader did not end";
        return std::nullopt;
    }
    if (reader.exitCode() != 0) {
        ADD_FAILURE() << "the accessibility reader failed: "
                      << reader.readAllStandardError().toStdString();
        return std::nullopt;
    }
    return reader.readAllStandardOutput();
}

// The script prints one JSON object per line, and each becomes one node. When the reader fails the
// tree comes back empty, so later lookups find nothing. Another process can be read by giving its
// pid.
Tree readTree(qint64 pid = QCoreApplication::applicationPid()) {
    Tree tree;
    const auto output = runReader({"dump", QString::number(pid)});
    if (!output)
        return tree;
    for (const QByteArray& line : output->split('\n')) {
        // A line that is blank or does not parse gives an empty object and is skipped; the piece
        // after the last line break is such a line.
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (entry.isEmpty())
            continue;
        Node node{entry["path"].toString(), entry["role"].toString(), entry["name"].toString(), {}};
        for (const auto& action : entry["actions"].toArray())
            node.actions << action.toString();
        tree.nodes.push_back(node);
    }
    return tree;
}

// Reads the tree until `ready` holds for it: windows reach the bus a little after they show.
Tree readTreeUntil(const std::function<bool(const Tree&)>& ready,
                   qint64 pid = QCoreApplication::applicationPid(), int attempts = 20) {
    Tree tree;
    // With the default 20 attempts the pauses alone add up to 10 seconds, and each run of the
    // script comes on top.
    for (int i = 0; i < attempts; ++i) {
        tree = readTree(pid);
        if (ready(tree))
            break;
        // The condition can never hold, so this is a plain half-second pause that keeps the event
        // loop running. A sleep would stop the windows from appearing at all.
        qvtest::waitUntil([] { return false; }, 500);
    }
    // The last tree is returned even if it never became ready. Callers must check it again, and
    // can print what was there instead.
    return tree;
}

// The node is addressed by its path in this process, so it should come from a fresh tree: child
// indices shift when widgets are added or removed. Success needs the script to end normally and to
// report the press as done, in exactly this spelling.
bool pressThroughTheBus(const Node& node) {
    const auto output =
        runReader({"press", QString::number(QCoreApplication::applicationPid()), node.path});
    return output && output->contains("\"done\": true");
}

// Gives each test a small visible widget for popovers to attach to, and clears away the
// controller's panels afterwards. Windows are looked up by name across the whole process, so one
// left over could be mistaken for the next test's.
class PanelsOnTheAccessibilityBus : public ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        anchor.resize(40, 24);
        anchor.show();
    }
    void TearDown() override {
        controller().closePopover();
        controller().closeQRPanel();
        // Objects handed to deleteLater are destroyed only when their event is processed. Forcing
        // that here makes them go while the fixture still exists, before the base class tears
        // down.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ChannelTest::TearDown();
    }

    QWidget anchor;
};

TEST_F(PanelsOnTheAccessibilityBus, ChannelPanelRowsAreFoundAndTheirButtonsPressed) {
    controller().togglePopover(&anchor);
    ASSERT_NE(controller().popover(), nullptr);
    // The pointer returned by window() converts to the bool that the wait expects: null means keep
    // reading.
    const Tree tree = readTreeUntil([](const Tree& t) { return t.window("连接 Channel"); });
    const Node* panel = tree.window("连接 Channel");
    ASSERT_NE(panel, nullptr) << tree.describe().join("\n");
    EXPECT_EQ(tree.inside(*panel, "label", "连接 Channel").size(), 1u);

    const Node* telegramButton = nullptr;
    for (const QString channel : {"WhatsApp", "Telegram", "飞书 Lark", "微信"}) {
        // The role is left open because the name occurs at least twice, on the row itself and on
        // the label inside it. The loop below keeps the match that is not a label.
        SCOPED_TRACE(channel);
        // The row carries the channel's name, and holds its name label and its button.
        const auto rows = tree.inside(*panel, "", channel);
        const Node* row = nullptr;
        for (const Node* candidate : rows)
            if (candidate->role != "label")
                row = candidate;
        ASSERT_NE(row, nullptr) << tree.describe().join("\n");
        EXPECT_EQ(tree.inside(*row, "label", channel).size(), 1u);
        // Searching inside the row rather than the panel is what ties the button to its channel,
        // since all four rows have a button with this same text.
        const auto buttons = tree.inside(*row, "push button", "连接");
        ASSERT_EQ(buttons.size(), 1u);
        EXPECT_TRUE(buttons[0]->actions.contains("Press")) << buttons[0]->actions.join(",");
        if (channel == "Telegram")
            telegramButton = buttons[0];
    }
    ASSERT_NE(telegramButton, nullptr);

    ASSERT_TRUE(pressThroughTheBus(*telegramButton));
    // Looks through all events recorded so far, not just the latest. The count check comes first
    // because at() needs the key to be present.
    const auto pressed = [&] {
        for (const auto& [name, params] : events())
            if (name == "connect_channel" && params.count("channel") != 0 &&
                params.at("channel") == "telegram")
                return true;
        return false;
    };
    ASSERT_TRUE(waitUntil(pressed, 10000)) << eventNames().join(",");
    // The whole parameter set is compared, so an extra or missing parameter fails too. Taking the
    // last event also shows that nothing else was recorded after the connect.
    EXPECT_EQ(events().back().second,
              (qv::EventTracker::Params{{"channel", "telegram"}, {"action", "connect"}}));
    EXPECT_TRUE(waitUntil([&] { return controller().popover() == nullptr; }, 5000))
        << "a connect closes the popover";
    // The flow goes on: it asks for the bot's token (the test's prompt answers "取消").
    ASSERT_TRUE(waitUntil([&] { return !prompts().empty(); }, 5000));
    EXPECT_EQ(prompts().front().messageText, "接入 Telegram Bot");
}

// The panels only need some valid image to show; no test here decodes it.
QImage someQRCode() {
    return qv::ChannelPanelController::makeQRImage("https://example.invalid/qr", 4);
}

// A panel: how to show it and what a screen reader must find in its window.
struct PanelCase {
    const char* what;
    QString windowName;
    // Each text must be found on at least one label. An empty list checks nothing, as in the
    // Weixin case, where only the window and its button matter.
    QStringList texts;
    // Each must occur exactly once and offer the Press action. Buttons that are not listed go
    // unnoticed.
    QStringList buttons;
};

TEST_F(PanelsOnTheAccessibilityBus, EveryPanelTheBarOpensIsAWindowWithItsTextsAndButtons) {
    qv::Observable<std::optional<QString>> noKey;
    qv::MessageService inbox(noKey, "http://127.0.0.1:1");
    // The messages are set directly, so the rows do not depend on an answer from the service's
    // address.
    inbox.messages.set(
        {{1, "新版本 1.2 已发布", "更新内容", "update", false, "2024-03-05T08:00:00Z"},
         {2, "充值优惠", "本周充值送 Token", "promo", true, "2024-03-04T08:00:00Z"},
         {3, "服务通知", "维护完成", "notice", false, "2024-03-03T08:00:00Z"}});
    // Declared after the inbox it is given, so it is destroyed before it.
    qv::MessageBoxPopover box(inbox);
    // Owns the panels that are shown without the controller. The others are handed to the
    // controller, or made by it, and are closed through it.
    std::unique_ptr<QWidget> standalone;

    // Each entry pairs what to expect with a closure that shows the panel. The closures run one at
    // a time in the loop below, so building the table opens nothing.
    const std::pair<PanelCase, std::function<void()>> cases[] = {
        {{"message box",
          "消息通知",
          {"消息通知", "新版本 1.2 已发布", "充值优惠", "服务通知"},
          {"全部已读"}},
         [&] {
             box.reloadRows();
             box.toggle(&anchor);
         }},
        {{"model switch", "切换模型", {"正在写入模型配置，预计 3-5 秒..."}, {}},
         [&] {
             standalone = std::make_unique<qv::ModelProgressPanel>(
                 QStringLiteral("正在写入模型配置，预计 3-5 秒..."));
             standalone->show();
         }},
        {{"self-repair", "🔧 自主排障", {"准备中...", "正在初始化检测流程..."}, {}},
         [&] {
             standalone = std::make_unique<qv::RepairProgressPanel>();
             standalone->show();
         }},
        {{"channel progress", "Telegram 连接", {"正在验证 Bot Token..."}, {}},
         [&] {
             controller().showPanel(
                 controller().makeTelegramProgressPanel("正在验证 Bot Token..."));
         }},
        {{"WhatsApp code",
          "扫码绑定 WhatsApp",
          {"用手机 WhatsApp 扫描，方式与 WhatsApp Web 相同"},
          {"取消"}},
         [&] { controller().showPanel(std::make_unique<qv::WhatsAppQRPanel>(someQRCode())); }},
        {{"Feishu/Lark code",
          "飞书 Lark 扫码",
          {"使用飞书 App 扫码，扫后自动创建并绑定机器人"},
          {"取消"}},
         [&] { controller().lark().showLarkQRPanel(someQRCode()); }},
        {{"Weixin code", "扫码绑定微信", {}, {"取消"}},
         [&] { controller().weixin().showWeixinQRPanel(someQRCode()); }},
    };
    for (const auto& [expected, show] : cases) {
        SCOPED_TRACE(expected.what);
        show();
        const Tree tree =
            readTreeUntil([&](const Tree& t) { return t.window(expected.windowName); });
        // A missing window is recorded with ADD_FAILURE instead of an ASSERT, which would return
        // from the test: the clean-up below still runs and the remaining panels are still tried.
        if (const Node* window = tree.window(expected.windowName)) {
            for (const QString& text : expected.texts)
                EXPECT_FALSE(tree.inside(*window, "label", text).empty()) << text;
            for (const QString& button : expected.buttons) {
                const auto found = tree.inside(*window, "push button", button);
                EXPECT_EQ(found.size(), 1u) << button;
                for (const Node* node : found)
                    EXPECT_TRUE(node->actions.contains("Press")) << button;
            }
        } else {
            ADD_FAILURE() << "no window " << expected.windowName << " in\n"
                          << tree.describe().join("\n");
        }
        // All three ways of showing a panel are undone whichever one was used, so a new case needs
        // no clean-up of its own. Flushing the deferred deletes then removes the old window before
        // the next tree is read.
        box.close();
        standalone.reset();
        controller().closeQRPanel();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The inbox's rows: items named by their titles, with the action that opens a message.
TEST_F(PanelsOnTheAccessibilityBus, MessageRowsAreItemsAScreenReaderCanOpen) {
    qv::Observable<std::optional<QString>> noKey;
    qv::MessageService inbox(noKey, "http://127.0.0.1:1");
    inbox.messages.set(
        {{1, "新版本 1.2 已发布", "更新内容", "update", false, "2024-03-05T08:00:00Z"},
         {2, "充值优惠", "本周充值送 Token", "promo", true, "2024-03-04T08:00:00Z"}});
    qv::MessageBoxPopover box(inbox);
    box.reloadRows();
    box.toggle(&anchor);
    const Tree tree = readTreeUntil([](const Tree& t) { return t.window("消息通知"); });
    const Node* window = tree.window("消息通知");
    ASSERT_NE(window, nullptr) << tree.describe().join("\n");
    const Node* update = nullptr;
    for (const QString title : {"新版本 1.2 已发布", "充值优惠"}) {
        const auto items = tree.inside(*window, "list item", title);
        ASSERT_EQ(items.size(), 1u) << title << "\n" << tree.describe().join("\n");
        EXPECT_TRUE(items[0]->actions.contains("Press")) << items[0]->actions.join(",");
        // Keeps the item of the first title, which is message 1. The row checked after the press
        // is found by that same id.
        if (update == nullptr)
            update = items[0];
    }

    ASSERT_TRUE(pressThroughTheBus(*update));
    // Finds the row anew on every call, so no widget pointer is held across the press in case the
    // list replaces its rows. Layout items that hold no message row fail the cast and are passed
    // over.
    const auto row = [&]() -> qv::MessageRowView* {
        for (int i = 0; i < box.rows()->count(); ++i)
            if (auto* r = qobject_cast<qv::MessageRowView*>(box.rows()->itemAt(i)->widget());
                r != nullptr && r->message().id == 1)
                return r;
        return nullptr;
    };
    ASSERT_NE(row(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return row()->isExpanded(); }, 10000));
    EXPECT_TRUE(row()->detailLabel()->isVisible());
    box.close();
}

// The Telegram flow's token prompt, the real dialog: its field is named for what it takes, not
// by the example in its placeholder.
TEST_F(PanelsOnTheAccessibilityBus, ThePromptOfAFlowIsReadAndAnsweredThroughTheBus) {
    qv::ChannelPrompt::setResponder({}); // the real dialog

    // Filled in by the timer while the dialog is open and checked only after it has closed,
    // because a failed ASSERT inside the callback would leave just the callback.
    Tree seen;
    bool pressed = false;
    bool fixedSize = false;
    // The dialog runs its own loop; the reader works from inside it.
    QTimer::singleShot(200, [&] {
        // A resizable dialog gets the window manager's resize handle under its buttons.
        if (const QWidget* modal = QApplication::activeModalWidget())
            fixedSize = modal->minimumSize() == modal->maximumSize();
        seen = readTreeUntil([](const Tree& t) { return t.window("接入 Telegram Bot"); });
        if (const Node* dialog = seen.window("接入 Telegram Bot")) {
            const auto cancel = seen.inside(*dialog, "push button", "取消");
            // Pressed only when there is exactly one such button; with none or several, the flag
            // stays false and the check at the end fails.
            if (cancel.size() == 1)
                pressed = pressThroughTheBus(*cancel[0]);
        }
    });
    // Should the press never arrive, the dialog still ends and the test fails below.
    QTimer::singleShot(120000, [&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QDialog*>(top); dialog && dialog->isVisible())
                dialog->done(QDialog::Accepted);
    });
    // Does not return until the dialog has ended, which is why both timers are set up beforehand
    // and the checks come after.
    controller().telegram().connectTelegram();

    const Node* dialog = seen.window("接入 Telegram Bot");
    ASSERT_NE(dialog, nullptr) << seen.describe().join("\n");
    EXPECT_EQ(dialog->role, "dialog");
    EXPECT_FALSE(seen.inside(*dialog, "label", "接入 Telegram Bot").empty());
    // The role shows that the field hides what is typed, and the name that it is announced by its
    // purpose.
    EXPECT_EQ(seen.inside(*dialog, "password text", "Bot Token").size(), 1u)
        << seen.describe().join("\n");
    EXPECT_EQ(seen.inside(*dialog, "push button", "确定").size(), 1u);
    EXPECT_TRUE(pressed);
    EXPECT_TRUE(fixedSize) << "the dialog can be resized";
    EXPECT_FALSE(eventNames().contains("telegram_token_submitted"))
        << "取消, pressed through the bus";
}

// The dashboard's own process, started as the application starts it: its bar is read as a
// screen reader reads it, the application's icon included.
TEST(DashboardOnTheAccessibilityBus, BarShowsTheApplicationIconAndNamesItsIconButtons) {
    int fds[2];
    // SOCK_CLOEXEC closes both descriptors when the child starts its program, so the dashboard
    // does not inherit the test's own end. The copy that dup2 makes does not carry the flag and
    // survives as descriptor 3.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int childEnd = fds[1];
    QProcess process;
    process.setProgram(qEnvironmentVariable("QV_BUNDLE_DIR") + "/Contents/MacOS/QuorvaneDashboard");
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Runs in the child between fork and exec, where little more than plain system calls is
    // allowed; hence the descriptor is captured as a simple int.
    process.setChildProcessModifier([childEnd] { ::dup2(childEnd, 3); });
    // Once this returns the child has its own copy, and the parent's is closed. Kept open, it
    // would hide the end of the stream from the channel after the dashboard exits.
    process.start();
    ::close(childEnd);
    qv::DashboardChannel channel(fds[0]);
    // Ends before the test's X server does, whatever the test found.
    const std::unique_ptr<QProcess, void (*)(QProcess*)> ending(&process, [](QProcess* p) {
        // The deleter ends the process but does not free it, since the QProcess lives on the
        // stack. Being declared last, it runs first, also when an ASSERT leaves the test early.
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(10000);
        }
    });
    ASSERT_TRUE(process.waitForStarted(10000));
    channel.send("show", {{"seq", 1}});

    const auto barIsUp = [](const Tree& t) {
        for (const Node& node : t.nodes)
            if (node.role == "push button" && node.name == "消息")
                return true;
        return false;
    };
    // Reads the child's tree, not this process's, and allows 40 attempts, twice the default,
    // because a whole application has to start first.
    const Tree tree = readTreeUntil(barIsUp, process.processId(), 40);
    // The tree is already a finished copy, so the dashboard can be told to leave before the
    // checks. It gets the message even if one of them ends the test.
    channel.send("exit", {{"seq", 2}});

    ASSERT_TRUE(barIsUp(tree)) << tree.describe().join("\n");
    const Node* name = nullptr;
    const Node* home = nullptr;
    for (const Node& node : tree.nodes) {
        if (node.role == "label" && node.name == "Quorvane")
            name = &node;
        if (node.role == "push button" && node.name == "Dashboard")
            home = &node;
    }
    ASSERT_NE(name, nullptr) << tree.describe().join("\n");
    EXPECT_NE(home, nullptr) << "the home button is named, not read as its glyph";
    // Every button says what it is, as written: no button without a name, none padded.
    int buttons = 0;
    for (const Node& node : tree.nodes) {
        if (node.role != "push button")
            continue;
        // The count guards the loop itself: with few or no buttons in the tree, the name checks
        // would pass without having looked at much.
        ++buttons;
        EXPECT_FALSE(node.name.isEmpty()) << node.path.toStdString();
        EXPECT_EQ(node.name, node.name.trimmed()) << "'" << node.name.toStdString() << "'";
    }
    EXPECT_GE(buttons, 8) << tree.describe().join("\n");
    // The icon sits just before the name; a label without an image would read as text.
    const Node* icon = nullptr;
    // Builds the path of the sibling before the name: "0.1.3" gives "0.1.2". Were the name the
    // first child, the index would become -1, which matches no node, and the check for null would
    // fail.
    const QString before =
        parentOf(name->path) + "." + QString::number(name->path.section('.', -1).toInt() - 1);
    for (const Node& node : tree.nodes)
        if (node.path == before)
            icon = &node;
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->role, "image") << "the bar's application icon is empty";

    // Checks that the exit message alone ends the process; the kill in the deleter is only the
    // fallback.
    EXPECT_TRUE(qvtest::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 15000));
}

} // namespace
