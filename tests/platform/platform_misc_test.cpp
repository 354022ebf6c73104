/*
 * Covers the small platform services: machine facts, tool paths, settings files, typed JSON reads,
 * the HTTP probe, the scaled clock, bundle data and alerts. The clock's scale and observer, the
 * bundle path and the alert responder belong to the whole process, so a test that changes one puts
 * it back before it checks its results. Most alert tests open real boxes: Alerts::run does not
 * return until the box is answered or closed, so a timer started before the call looks at the box
 * and ends it. What the timers record is compared after the call.
 */
#include "platform/Alerts.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/JsonFields.h"
#include "platform/Log.h"
#include "platform/MachineInfo.h"
#include "platform/Reachability.h"
#include "platform/Settings.h"
#include "platform/ToolPaths.h"
#include "support/log_lines.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <future>
#include <gtest/gtest.h>
#include <map>

TEST(MachineInfo, ArchitectureNames) {
    // Two names cover the machines: the 32-bit armv7l and i686 are reported under the name of
    // their 64-bit family.
    const std::pair<const char*, const char*> cases[] = {
        {"aarch64", "arm64"}, {"arm64", "arm64"}, {"armv7l", "arm64"},
        {"x86_64", "x86_64"}, {"i686", "x86_64"},
    };
    for (const auto& [machine, expected] : cases)
        EXPECT_EQ(qv::MachineInfo::architectureName(machine), expected) << machine;
    EXPECT_FALSE(qv::MachineInfo::unameMachine().isEmpty());
    EXPECT_GT(qv::MachineInfo::physicalMemoryBytes(), 0u);
    const QByteArray id = qv::MachineInfo::machineId();
    if (QFileInfo::exists("/etc/machine-id")) {
        // The id is held as raw bytes and the file has it as hex digits. toHex writes lower case,
        // so the file's text is lowered and loses its newline before the comparison.
        EXPECT_EQ(id.toHex(), qvtest::readFile("/etc/machine-id").trimmed().toLower());
    }
}

TEST(ToolPaths, SystemToolsResolveToExecutables) {
    for (const auto tool : {qv::Tool::Lsof, qv::Tool::Kill, qv::Tool::Tar, qv::Tool::Bash,
                            qv::Tool::Chmod, qv::Tool::Pkill}) {
        const QString path = qv::ToolPaths::path(tool);
        // An absolute path means that starting the tool does not depend on PATH.
        EXPECT_TRUE(path.startsWith('/')) << qv::ToolPaths::name(tool).toStdString();
        EXPECT_TRUE(QFileInfo(path).isExecutable());
    }
}

TEST(Settings, DeploymentFileWithEnvironmentOverrides) {
    qvtest::TempHome home;
    const QString file = home.file("deployment.json");
    qvtest::writeFile(file,
                      R"({"apiBaseURL":"http://127.0.0.1:1/","webBaseURL":"http://127.0.0.1:2",
                                "versionURL":"http://127.0.0.1:3/versions/latest.json"})");
    // Set only around the load. It must win over the file's port 2, while the two addresses
    // without a variable keep the file's values.
    qputenv("QUORVANE_WEB_BASE_URL", "http://127.0.0.1:9/");
    const auto settings = qv::DeploymentSettings::load(file);
    qunsetenv("QUORVANE_WEB_BASE_URL");
    // The slash at the end is dropped from the file's value, and below from the variable's; the
    // path inside versionURL stays.
    EXPECT_EQ(settings.apiBaseURL, "http://127.0.0.1:1");
    EXPECT_EQ(settings.webBaseURL, "http://127.0.0.1:9");
    EXPECT_EQ(settings.versionURL, "http://127.0.0.1:3/versions/latest.json");
}

TEST(Settings, TokenShape) {
    // 24 zeros and 24 more digits make the 48 lower-case hex digits of a well-formed token.
    const QString good = QString(24, '0') + "0123456789abcdef01234567";
    EXPECT_TRUE(qv::InstallationTokens::isWellFormed(good));
    // 47 letters and a newline have the right length but a wrong character. The good token with a
    // newline after it is the case a pattern ending in $ would let through, since $ also matches
    // before a last newline.
    for (const QString& bad :
         {QString(48, 'A'), QString(47, 'a'), QString(49, 'a'), QString(47, 'a') + "\n",
          good + "\n", good + "\r\n", "\n" + good, good.left(47) + "g", QString()})
        EXPECT_FALSE(qv::InstallationTokens::isWellFormed(bad)) << bad;
}

// Each key of each file the settings read, with a value of every wrong type: the value
// counts as missing (a sound default), the key is named in the log, nothing throws.
const char* const kWrongTypes[] = {"null", "7", "[]", "{}", "true", "[\"x\"]", "{\"a\":\"b\"}"};

TEST(Settings, TokensOfTheWrongTypeAreReplaced) {
    qvtest::TempHome home;
    const QString path = home.file(".config/Quorvane/installation-tokens.json");
    const QString kept(48, 'c');
    for (const char* key : {"mainToken", "guardToken"}) {
        // The key is wrapped in a QByteArray because == on two char pointers would compare
        // addresses and not text.
        const char* other = QByteArray(key) == "mainToken" ? "guardToken" : "mainToken";
        for (const char* wrong : kWrongTypes) {
            // The wrong value goes in without quotes, so it is JSON of its own type: {"mainToken":
            // 7, "guardToken": "ccc..."}. The other token is well-formed and must be kept.
            qvtest::writeFile(
                path, QString(R"({"%1": %2, "%3": "%4"})").arg(key, wrong, other, kept).toUtf8());
            const qvtest::LogLines log;
            qv::InstallationTokens::Values values;
            ASSERT_NO_THROW(values = qv::InstallationTokens::loadOrCreate(path)) << key << wrong;
            const QString replaced = QByteArray(key) == "mainToken" ? values.main : values.guard;
            const QString untouched = QByteArray(key) == "mainToken" ? values.guard : values.main;
            EXPECT_TRUE(qv::InstallationTokens::isWellFormed(replaced)) << key << wrong;
            EXPECT_EQ(untouched, kept) << key << wrong;
            EXPECT_EQ(log.matching(QString("\"%1\" is not text").arg(key)).size(), 1)
                << key << wrong;
            // The file is whole again: the next start reads the same tokens.
            const auto again = qv::InstallationTokens::loadOrCreate(path);
            // Tokens that were replaced in memory but not written back would come out different on
            // this second load.
            EXPECT_EQ(again.main, values.main);
            EXPECT_EQ(again.guard, values.guard);
        }
    }
    // Here the document as a whole is unusable: valid JSON that is no object, an object cut off,
    // an empty file. Both tokens have to be made anew.
    for (const char* document : {"null", "[]", "7", "\"text\"", "{", ""}) {
        qvtest::writeFile(path, document);
        qv::InstallationTokens::Values values;
        ASSERT_NO_THROW(values = qv::InstallationTokens::loadOrCreate(path)) << document;
        EXPECT_TRUE(qv::InstallationTokens::isWellFormed(values.main)) << document;
        EXPECT_TRUE(qv::InstallationTokens::isWellFormed(values.guard)) << document;
    }
}

TEST(JsonFields, EachTypedReadTakesOnlyItsType) {
    // "big" is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one, so reading it
    // as an integer must fail and not wrap to -1.
    const auto document = nlohmann::json::parse(R"({"text": "a", "flag": true, "count": 7,
        "big": 18446744073709551615, "real": 1.5, "nested": {"inner": "b"}, "none": null})");
    const qvtest::LogLines log;
    const qv::JsonFields fields(document, "Test", "fixture.json");
    EXPECT_EQ(fields.string("text"), QString("a"));
    EXPECT_EQ(fields.boolean("flag"), true);
    EXPECT_EQ(fields.integer("count"), 7);
    EXPECT_EQ(fields.object("nested").string("inner"), QString("b"));
    EXPECT_EQ(log.matching("fixture.json").size(), 0);

    EXPECT_FALSE(fields.string("absent")); // missing: not logged
    EXPECT_EQ(log.matching("fixture.json").size(), 0);
    EXPECT_FALSE(fields.string("count"));
    EXPECT_FALSE(fields.boolean("text"));
    EXPECT_FALSE(fields.integer("real"));
    EXPECT_FALSE(fields.integer("big"));
    EXPECT_FALSE(fields.integer("none"));
    EXPECT_FALSE(fields.object("text").string("inner"));
    // One line for each of the six reads above. Reading "inner" from the object that was not there
    // adds none, because it counts as a missing key.
    EXPECT_EQ(log.matching("fixture.json").size(), 6) << log.matching("fixture.json");

    // Not an object at all: every key is missing.
    const auto array = nlohmann::json::parse("[1, 2]");
    EXPECT_FALSE(qv::JsonFields(array, "Test", "array.json").string("text"));
}

TEST(Settings, DeploymentValuesOfTheWrongTypeAreMissing) {
    qvtest::TempHome home;
    const QString path = home.file("deployment.json");
    for (const char* key : {"apiBaseURL", "webBaseURL", "versionURL"}) {
        for (const char* wrong : kWrongTypes) {
            QString text =
                R"({"apiBaseURL": "http://127.0.0.1:1", "webBaseURL": "http://127.0.0.1:2",
                               "versionURL": "http://127.0.0.1:3/v.json"})";
            text.replace(QRegularExpression(QString(R"("%1": "[^"]*")").arg(key)),
                         QString(R"("%1": %2)").arg(key, wrong));
            qvtest::writeFile(path, text.toUtf8());
            const qvtest::LogLines log;
            qv::DeploymentSettings settings;
            ASSERT_NO_THROW(settings = qv::DeploymentSettings::load(path)) << key << wrong;
            const std::map<QString, QString> values = {{"apiBaseURL", settings.apiBaseURL},
                                                       {"webBaseURL", settings.webBaseURL},
                                                       {"versionURL", settings.versionURL}};
            // Exactly the key under test must be empty: one bad value must not cost the other two.
            for (const auto& [name, value] : values)
                EXPECT_EQ(value.isEmpty(), name == key) << key << wrong << " " << name;
            const QStringList said = log.matching(QString("\"%1\" is not text").arg(key));
            // Stops the test here if the count is wrong, since said[0] is read next.
            ASSERT_EQ(said.size(), 1) << key << wrong;
            // The path as the log writes it: the home folder masked.
            EXPECT_TRUE(said[0].contains(qv::maskedLogText(path))) << said[0];
        }
    }
}

TEST(Settings, MissingOrMalformedDeploymentFileIsSaidWithItsPath) {
    qvtest::TempHome home;
    const QString path = home.file("deployment.json");
    // An empty file, JSON that is no object, and an object cut off in the middle of a key each
    // give empty settings and one log line.
    for (const QByteArray& content : {QByteArray(), QByteArray("[]"), QByteArray("{\"apiBase")}) {
        qvtest::writeFile(path, content);
        const qvtest::LogLines log;
        const auto settings = qv::DeploymentSettings::load(path);
        EXPECT_TRUE(settings.apiBaseURL.isEmpty());
        EXPECT_EQ(log.matching(qv::maskedLogText(path)).size(), 1) << content.constData();
    }
    const qvtest::LogLines log;
    qv::DeploymentSettings::load(home.file("absent.json"));
    EXPECT_EQ(log.matching(qv::maskedLogText(home.file("absent.json"))).size(), 1);
}

TEST(Reachability, AnyHttpAnswerCountsSilenceDoesNot) {
    QTcpServer answering;
    ASSERT_TRUE(answering.listen(QHostAddress::LocalHost));
    // The server answers from this thread's event loop, so the probe has to run on another thread
    // while this one keeps handling events.
    QObject::connect(&answering, &QTcpServer::newConnection, [&] {
        QTcpSocket* s = answering.nextPendingConnection();
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
            s->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            s->disconnectFromHost();
        });
    });
    // Listening is enough for a connection to succeed, but no byte is ever sent back, so the probe
    // ends by its timeout.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));

    auto probe = [](quint16 port, double timeout) {
        return std::async(std::launch::async,
                          [=] { return qv::Reachability::httpStatus(port, timeout); });
    };
    auto spin = [](std::future<int>& f) {
        // Waits in steps of 5 ms and handles events between them. A plain get() would block the
        // thread that has to send the 404.
        while (f.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
            QCoreApplication::processEvents();
        return f.get();
    };
    auto ok = probe(answering.serverPort(), 2);
    EXPECT_EQ(spin(ok), 404);
    auto quiet = probe(silent.serverPort(), 0.3);
    EXPECT_EQ(spin(quiet), 0);
    // Read before the close, since a server that no longer listens reports port 0.
    const quint16 closedPort = silent.serverPort();
    silent.close();
    auto closed = probe(closedPort, 0.5);
    EXPECT_EQ(spin(closed), 0);
}

TEST(Clock, ScaledPauseTakesTheScaledTime) {
    auto& clock = qv::Clock::shared();
    const double before = clock.scale();
    clock.setScale(0.05);
    QElapsedTimer timer;
    timer.start();
    clock.sleep(4); // 200 ms at this scale
    const qint64 elapsed = timer.elapsed();
    const int timerMs = clock.timerMilliseconds(4);
    // Put back before the checks, so the other tests run at the scale they started with.
    clock.setScale(before);
    // The lower bound leaves 10 ms of slack under the 200. The upper one is well below the 4
    // seconds an unscaled pause would take.
    EXPECT_GE(elapsed, 190);
    EXPECT_LT(elapsed, 2000);
    EXPECT_EQ(timerMs, 200);
}

TEST(Clock, PausesAreScaledAndObserved) {
    auto& clock = qv::Clock::shared();
    const double before = clock.scale();
    std::vector<double> pauses;
    clock.setPauseObserver([&](double s) { pauses.push_back(s); });
    clock.setScale(0.001);
    // Takes about 30 ms at this scale, yet the observer must be told 30, the seconds asked for.
    clock.sleep(30);
    clock.setPauseObserver({});
    clock.setScale(before);
    EXPECT_EQ(pauses, std::vector<double>{30});
    // Shows that the old scale is back: 1.5 seconds are 1500 ms times that scale, cut to a whole
    // number.
    EXPECT_EQ(clock.timerMilliseconds(1.5), static_cast<int>(1500 * before));
}

TEST(Bundle, VersionIsTheInfoPlistTextAsItStands) {
    qvtest::TempHome home;
    const QString plist = home.file("Info.plist");
    // Builds a property list whose dictionary already has another key, so even with no entries it
    // is valid and only lacks the version.
    const auto document = [](const QString& entries) {
        return (R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleName</key>
	<string>Quorvane</string>
)" + entries + "\n</dict>\n</plist>\n")
            .toUtf8();
    };
    // Spaces and line breaks in the string are kept, and &amp; is decoded. An empty string stays
    // empty, while a missing key or a value that is not a string gives "0.0.0".
    const std::pair<QString, QString> cases[] = {
        {"<key>CFBundleShortVersionString</key><string>1.4.0</string>", "1.4.0"},
        {"<key>CFBundleShortVersionString</key>\n\t<string>1.4.0 </string>", "1.4.0 "},
        {"<key>CFBundleShortVersionString</key><string>\n1.4.0\n</string>", "\n1.4.0\n"},
        {"<key>CFBundleShortVersionString</key><string>1.0 &amp; b</string>", "1.0 & b"},
        {"<key>CFBundleShortVersionString</key><string></string>", ""},
        {"", "0.0.0"},
        {"<key>CFBundleShortVersionString</key><integer>2</integer>", "0.0.0"},
        {"<key>CFBundleShortVersionString</key><array><string>2.0</string></array>", "0.0.0"},
        // Only the top-level dictionary's own key counts.
        {"<key>Nested</key><dict><key>CFBundleShortVersionString</key><string>9.9</string></dict>",
         "0.0.0"},
        {"<key>Other</key><string>CFBundleShortVersionString</string>", "0.0.0"},
    };
    for (const auto& [entries, expected] : cases) {
        qvtest::writeFile(plist, document(entries));
        EXPECT_EQ(qv::Bundle::versionFromInfoPlist(plist), expected) << entries;
    }
    EXPECT_EQ(qv::Bundle::versionFromInfoPlist(home.file("absent.plist")), "0.0.0");

    // The same default must come out when the version is looked up through a bundle, whose
    // Info.plist is in Contents.
    qvtest::writeFile(home.file("Fixture.app/Contents/Info.plist"), document(""));
    qv::Bundle::setBundlePathForTesting(home.file("Fixture.app"));
    const QString shown = qv::Bundle::shortVersion();
    qv::Bundle::setBundlePathForTesting({});
    EXPECT_EQ(shown, "0.0.0");
}

TEST(Bundle, AppIconIsTheBundlesImage) {
    // The built bundle ships it; every window and the dashboard's bar show it.
    qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
    const QIcon shipped = qv::Bundle::appIcon();
    qvtest::TempHome home;
    // A bundle with a property list but no image must give a null icon.
    qvtest::writeFile(home.file("Bare.app/Contents/Info.plist"), "<plist/>");
    qv::Bundle::setBundlePathForTesting(home.file("Bare.app"));
    const QIcon missing = qv::Bundle::appIcon();
    qv::Bundle::setBundlePathForTesting({});
    ASSERT_FALSE(shipped.isNull());
    // A QIcon made from a file name can be non-null though the file cannot be read, so a pixmap is
    // drawn as well.
    EXPECT_FALSE(shipped.pixmap(18, 18).isNull());
    EXPECT_TRUE(missing.isNull());
}

TEST(TestSupport, QtTextPrintsReadably) {
    // Keeps failure messages legible: Chinese text is not escaped, and the quotes show "b c" as
    // one item.
    EXPECT_EQ(::testing::PrintToString(QString("Gateway：运行")), "\"Gateway：运行\"");
    EXPECT_EQ(::testing::PrintToString(QStringList{"a", "b c"}), "[\"a\", \"b c\"]");
    EXPECT_EQ(::testing::PrintToString(QStringList{}), "[]");
}

TEST(Alerts, ResponderAnswersWithoutADisplay) {
    qv::AlertSpec seen;
    // While a responder is set, it answers in place of a box. The number it returns is the index
    // of the button, here 1 for "Cancel".
    qv::Alerts::setResponder([&](const qv::AlertSpec& spec) {
        seen = spec;
        return 1;
    });
    const int answer = qv::Alerts::run({"<b>title</b>", "text", {"OK", "Cancel"}});
    qv::Alerts::setResponder({});
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(seen.messageText, "<b>title</b>");
}

// An alert is as wide as its texts' longest lines, up to a limit past which they wrap: a name
// in a short message is never broken over two lines.
TEST(Alerts, TextsTakeTheWidthTheyNeedUpToALimit) {
    struct Case {
        const char* what;
        qv::AlertSpec spec;
        bool oneLine;
    };
    const Case cases[] = {
        {"skill not found",
         {"无法打开技能",
          "找不到技能「daily-report-writer」，请确认已正确安装。",
          {"好的"},
          qv::AlertStyle::Warning},
         true},
        {"repair success",
         {"✅ 服务运行正常",
          "Quorvane 主服务（port 8789）HTTP 和 WebSocket 均正常，无需修复。",
          {"好的"}},
         true},
        {"a long text wraps",
         {"title", QString("很长的一段说明文字。").repeated(30), {"好的"}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int labelWidth = 0;
        int labelHeight = 0;
        int textHeight = 0;
        int oneLineHeight = 0;
        int needed = 0;
        int boxWidth = 0;
        // Has to be started before run, which blocks here until the box closes.
        QTimer::singleShot(50, [&] {
            QWidget* box = QApplication::activeModalWidget();
            ASSERT_NE(box, nullptr);
            // This is the object name QMessageBox gives the label of its informative text.
            const auto* label = box->findChild<QLabel*>("qt_msgbox_informativelabel");
            if (label != nullptr) {
                labelWidth = label->width();
                labelHeight = label->height();
                textHeight = label->heightForWidth(label->width());
                // At this width nothing wraps, so the result is the height of a single line.
                oneLineHeight = label->heightForWidth(100000);
                needed = label->fontMetrics().horizontalAdvance(c.spec.informativeText);
            }
            boxWidth = box->width();
            box->close();
        });
        qv::Alerts::run(c.spec);
        // Still 0 if the label was not found, in which case the other measurements mean nothing.
        ASSERT_GT(oneLineHeight, 0) << "no alert with an informative text";
        if (c.oneLine) {
            EXPECT_GE(labelWidth, needed);
            EXPECT_EQ(textHeight, oneLineHeight) << "the text is on one line";
        } else {
            // The text is 300 characters long, so at a width within the limit it needs several
            // lines. The label must also be as high as they are, or the last ones would be cut
            // off.
            EXPECT_GE(textHeight, 3 * oneLineHeight);
            EXPECT_GE(labelHeight, textHeight);
            EXPECT_GE(labelWidth, 400) << "a long text wraps at a readable width";
            EXPECT_LE(boxWidth, 720) << "up to a limit";
        }
    }
}

namespace {

std::vector<QMessageBox*> shownAlerts() {
    std::vector<QMessageBox*> shown;
    // Top-level widgets include hidden ones, so a box that exists but is not on screen is left
    // out.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible())
            shown.push_back(box);
    return shown;
}

// Finds a button by its text, since the order in which a box lists its buttons can differ from the
// order they were given in. Returns null if none has the title.
QAbstractButton* buttonTitled(QMessageBox* box, const QString& title) {
    for (QAbstractButton* button : box->buttons())
        if (button->text() == title)
            return button;
    return nullptr;
}

} // namespace

// The same alert asked for while it shows (a second press of a failing link) is not put on
// screen again: the open one comes forward over the window that took the focus, and the
// answer the user gives it is both callers' answer.
TEST(Alerts, TheSameAlertAskedAgainComesForwardAndBothGetItsAnswer) {
    const qv::AlertSpec spec{
        "无法打开技能", "找不到技能「a」，请确认已正确安装。", {"好的", "取消"}};
    QWidget other;
    int first = -2;
    int second = -2;
    std::size_t shownWhileJoined = 0;
    QWidget* activeWhileJoined = nullptr;
    QMessageBox* box = nullptr;
    // Three levels are at work: the first run shows the box, this timer covers it with another
    // window and calls run again, and the inner timer answers while both calls are waiting.
    QTimer::singleShot(50, [&] {
        ASSERT_EQ(shownAlerts().size(), 1u);
        box = shownAlerts().front();
        other.show();
        other.activateWindow();
        QCoreApplication::processEvents();
        // Runs in the loop of the second call, which waits for the first alert's answer.
        QTimer::singleShot(50, [&] {
            shownWhileJoined = shownAlerts().size();
            activeWhileJoined = QApplication::activeWindow();
            // The user answers what is on screen (a copy too, were there one).
            for (QMessageBox* shown : shownAlerts())
                buttonTitled(shown, "取消")->click();
        });
        // Returns when the inner timer has clicked the button. Only then can this callback end and
        // the first call return as well.
        second = qv::Alerts::run(spec);
    });
    first = qv::Alerts::run(spec);
    EXPECT_EQ(shownWhileJoined, 1u) << "a second copy opened";
    // Compares addresses only, so it does not matter whether the box still exists.
    EXPECT_EQ(activeWhileJoined, box) << "the open alert did not come forward";
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

// A different alert opened while one shows is placed a step down and right of it, on screen,
// not exactly over it.
TEST(Alerts, ADifferentAlertOpensAStepAsideOfTheOpenOne) {
    // The two alerts differ in one letter of the text, which is enough to make them different
    // alerts.
    const qv::AlertSpec a{"无法打开技能", "找不到技能「a」，请确认已正确安装。", {"好的"}};
    const qv::AlertSpec b{"无法打开技能", "找不到技能「b」，请确认已正确安装。", {"好的"}};
    QPoint firstAt;
    QPoint secondAt;
    QRect secondFrame;
    QRect screen;
    std::size_t shown = 0;
    QTimer::singleShot(50, [&] {
        QMessageBox* first = shownAlerts().front();
        firstAt = first->pos();
        QTimer::singleShot(50, [&, first] {
            shown = shownAlerts().size();
            for (QMessageBox* box : shownAlerts())
                if (box != first) {
                    // Position, frame and screen are read before the click, which closes the box.
                    secondAt = box->pos();
                    secondFrame = box->frameGeometry();
                    screen = box->screen()->availableGeometry();
                    box->buttons().front()->click();
                }
        });
        // The second alert runs inside the first one's loop and is answered first; the click after
        // it then ends the outer call.
        EXPECT_EQ(qv::Alerts::run(b), 0);
        first->buttons().front()->click();
    });
    EXPECT_EQ(qv::Alerts::run(a), 0);
    EXPECT_EQ(shown, 2u);
    EXPECT_GE(secondAt.x() - firstAt.x(), 24) << "the second alert hides the first";
    EXPECT_GE(secondAt.y() - firstAt.y(), 24) << "the second alert hides the first";
    // The whole frame has to fit, title bar included, in the part of the screen that panels leave
    // free.
    EXPECT_TRUE(screen.contains(secondFrame)) << "off screen";
}

// An alert about a state that ends (the gateway down) closes itself once it has ended, and
// does not open at all when it ended before.
TEST(Alerts, ADismissedAlertClosesItselfOrNeverOpens) {
    const qv::AlertSpec base{"Quorvane 服务异常", "主服务已离线", {"重启服务", "忽略"}};
    {
        qv::AlertSpec spec = base;
        // The dismissal is held by a shared pointer, so a copy of the spec still refers to the
        // same state.
        spec.dismissal = std::make_shared<qv::AlertDismissal>();
        spec.dismissal->dismiss();
        bool opened = false;
        // Should a box open after all, this records it and answers it, so the test fails and does
        // not hang.
        QTimer::singleShot(50, [&] {
            opened = !shownAlerts().empty();
            for (QMessageBox* box : shownAlerts())
                box->buttons().front()->click();
        });
        EXPECT_EQ(qv::Alerts::run(spec), qv::Alerts::dismissed);
        // The condition is never true, so this only runs the event loop for 100 ms. That lets the
        // 50 ms timer fire while the variable it writes to still exists.
        qvtest::waitUntil([] { return false; }, 100);
        EXPECT_FALSE(opened);
    }
    {
        qv::AlertSpec spec = base;
        spec.dismissal = std::make_shared<qv::AlertDismissal>();
        std::size_t shownBefore = 0;
        QTimer::singleShot(50, [&] {
            shownBefore = shownAlerts().size();
            spec.dismissal->dismiss();
        });
        // Were the dismissal to close nothing, the user would, much later.
        QTimer user;
        user.setSingleShot(true);
        QObject::connect(&user, &QTimer::timeout, [] {
            for (QMessageBox* box : shownAlerts())
                box->buttons().front()->click();
        });
        user.start(10000);
        // Had the box been closed by the timer's click after 10 seconds, the result would be the
        // index of a button and not `dismissed`.
        EXPECT_EQ(qv::Alerts::run(spec), qv::Alerts::dismissed);
        EXPECT_EQ(shownBefore, 1u);
        EXPECT_TRUE(shownAlerts().empty());
    }
}

TEST(Alerts, AnOpenAlertIsBroughtBackOverAWindowRaisedSinceIt) {
    EXPECT_FALSE(qv::Alerts::bringOpenAlertForward()); // nothing open
    QWidget other;
    other.setWindowTitle("Dashboard");
    bool broughtForward = false;
    QWidget* activeBefore = nullptr;
    QWidget* activeAfter = nullptr;
    QWidget* alert = nullptr;
    QTimer::singleShot(50, [&] {
        alert = QApplication::activeModalWidget();
        other.show();
        other.raise();
        QCoreApplication::processEvents();
        // The dashboard's window, drawn by its own process, took the focus from the alert.
        QApplication::setActiveWindow(nullptr);
        // Must be null, or the check after the call could pass without the alert having been
        // brought forward.
        activeBefore = QApplication::activeWindow();
        broughtForward = qv::Alerts::bringOpenAlertForward();
        QCoreApplication::processEvents();
        activeAfter = QApplication::activeWindow();
        // Ends the modal loop so that run returns. Afterwards the pointer is only compared, not
        // used.
        if (alert != nullptr)
            alert->close();
    });
    qv::Alerts::run({"title", "text", {"OK"}});
    EXPECT_NE(alert, nullptr);
    EXPECT_TRUE(broughtForward);
    EXPECT_EQ(activeBefore, nullptr);
    EXPECT_EQ(activeAfter, alert);
}
