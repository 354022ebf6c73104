// The language the user picks in the menu reaches the dashboard that is already running: the
// application's own side of the link starts the real dashboard executable, and its bar, the
// bar's tooltips and the cover on its window are read as a screen reader reads them.
#include "account/UserInfoStore.h"
#include "app/Dashboard.h"
#include "app/L10n.h"
#include "platform/Alerts.h"
#include "platform/Bundle.h"
#include "platform/ExecutableProcesses.h"
#include "platform/NotificationCenter.h"
#include "stand_in_site.h"
#include "support/ports.h"
#include "support/wait_until.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>
#include <vector>

using qv::L10n;

namespace {

struct Node {
    QString role;
    QString name;
    QString description;
};

// Every object of the process's windows, as the accessibility bus describes it.
std::vector<Node> readTree(pid_t pid) {
    QProcess reader;
    reader.start(QV_SYSTEM_PYTHON3, {QV_ATSPI_TREE, "dump", QString::number(pid)});
    if (!reader.waitForStarted(10000))
        return {};
    // The application answers nothing the reader asks; the dashboard's process does, from
    // its own loop.
    if (!reader.waitForFinished(60000)) {
        reader.kill();
        reader.waitForFinished(5000);
        return {};
    }
    std::vector<Node> nodes;
    for (const QByteArray& line : reader.readAllStandardOutput().split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (!entry.isEmpty())
            nodes.push_back({entry["role"].toString(), entry["name"].toString(),
                             entry["description"].toString()});
    }
    return nodes;
}

bool hasNode(const std::vector<Node>& nodes, const QString& role, const QString& name,
             const QString& description = {}) {
    for (const Node& node : nodes)
        if (node.role == role && node.name == name &&
            (description.isEmpty() || node.description == description))
            return true;
    return false;
}

// A count changes every second: any number in the format's place.
bool hasCountdown(const std::vector<Node>& nodes, const QString& format) {
    QStringList pieces = format.split(QStringLiteral("%d"));
    for (QString& piece : pieces)
        piece = QRegularExpression::escape(piece);
    const QRegularExpression countdown("^" + pieces.join(QStringLiteral("\\d+")) + "$");
    for (const Node& node : nodes)
        if (node.role == "label" && countdown.match(node.name).hasMatch())
            return true;
    return false;
}

QString describe(const std::vector<Node>& nodes) {
    QStringList lines;
    for (const Node& node : nodes)
        if (!node.name.isEmpty())
            lines << node.role + " '" + node.name + "' '" + node.description + "'";
    return lines.join('\n');
}

pid_t parentOf(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? fields[1].toInt() : 0;
}

TEST(DashboardLanguage, TheRunningDashboardFollowsTheMenusChoice) {
    if (qvtest::somethingListensOn(8789))
        GTEST_SKIP() << "a listener this test did not start holds port 8789";
    qvtest::StandInSite gateway;
    ASSERT_TRUE(gateway.listen(8789));
    gateway.page("/", qvtest::titledPage("Vantorix Dashboard", "chat"));
    qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
    qv::Alerts::setResponder([](const qv::AlertSpec&) { return 0; });
    qv::UserInfoStore::shared().balance.set("12.5");
    L10n::setLanguage(L10n::simplifiedChinese);

    qv::Dashboard::show();
    ASSERT_TRUE(qvtest::waitUntil([] { return qv::Dashboard::isWindowVisible(); }, 60000))
        << "the dashboard's window did not show";
    // Only this test's child: other tests may run the same build's dashboard meanwhile.
    std::vector<pid_t> processes;
    for (const pid_t pid : qv::ExecutableProcesses::find(qv::Dashboard::executablePath()))
        if (parentOf(pid) == ::getpid())
            processes.push_back(pid);
    ASSERT_EQ(processes.size(), 1u);
    // A restart of the gateway puts its cover over the window, texts and all.
    qv::NotificationCenter::shared().post("GatewayManager.willRestart", {},
                                          {{"estimatedSeconds", 900}});

    // What the bar, its tooltips and the cover say in each language.
    const auto expected = [](const QString& language) {
        const auto tr = [&language](const char* key) { return L10n::tr(key, language); };
        return std::vector<Node>{
            {"push button", tr("dashboard.recharge"), {}},
            {"push button", tr("dashboard.invite_short"), {}},
            {"push button", tr("dashboard.channel_config"), {}},
            {"push button", tr("dashboard.model_prefix") + "AUTO", tr("menu.model_select")},
            {"label", L10n::fill(tr("dashboard.balance_display"), {"12.5"}), {}},
            {"label", tr("gateway.restarting.title"), {}},
        };
    };
    for (const QString& language :
         {L10n::simplifiedChinese, L10n::traditionalChinese, L10n::english}) {
        SCOPED_TRACE(language.toStdString());
        if (language != L10n::simplifiedChinese)
            L10n::setLanguage(language);
        const std::vector<Node> wanted = expected(language);
        std::vector<Node> tree;
        const bool followed = qvtest::waitUntil(
            [&] {
                tree = readTree(processes.front());
                for (const Node& node : wanted)
                    if (!hasNode(tree, node.role, node.name, node.description))
                        return false;
                return hasCountdown(tree, L10n::tr("gateway.restarting.countdown", language));
            },
            90000);
        EXPECT_TRUE(followed) << "awaited the bar in " << language.toStdString() << ", read:\n"
                              << describe(tree).toStdString();
        if (!followed)
            break;
    }

    qv::Dashboard::release();
    qv::Alerts::setResponder({});
    qv::Bundle::setBundlePathForTesting({});
}

} // namespace
