// What the dashboard's process holds: no OpenGL driver on an X server that offers no direct
// rendering (the page still shows), and a memory cache that keeps a bounded amount however
// much the pages load.
#include "app/Dashboard.h"
#include "dashboard/DashboardWindowController.h"
#include "fake_environment.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "stand_in_site.h"
#include "support/ports.h"
#include "support/scoped_variable.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <ostream>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

using qvtest::ScopedVariable;

// The dashboard's process among this process's children; 0 when none runs.
pid_t dashboardProcess() {
    const QStringList entries = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number)
            continue;
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid ...": the name may hold blanks, the fields after it do not.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (rest.size() > 1 && rest[1].toInt() == ::getpid() && line.contains("(QuorvaneDashboa"))
            return pid;
    }
    return 0;
}

// The OpenGL drivers the process has loaded: Mesa's GLX, its DRI drivers, LLVM.
QStringList openGLDrivers(pid_t pid) {
    QFile maps("/proc/" + QString::number(pid) + "/maps");
    if (!maps.open(QIODevice::ReadOnly))
        return {"(maps unreadable)"};
    QStringList found;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const QString path = QString::fromLocal8Bit(line.mid(line.indexOf('/')));
        const QString name = path.section('/', -1);
        if ((name.startsWith("libGLX_mesa") || name.endsWith("_dri.so") ||
             name.startsWith("libLLVM")) &&
            !found.contains(name))
            found << name;
    }
    return found;
}

// The colour (0xRRGGBB) of one pixel of a window, as the X server holds it.
std::optional<quint32> pixel(const QByteArray& display, quint32 window, int x, int y) {
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(display.constData(), nullptr), &xcb_disconnect);
    if (xcb_connection_has_error(connection.get()) != 0)
        return std::nullopt;
    const std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
        xcb_get_image_reply(connection.get(),
                            xcb_get_image(connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, window,
                                          static_cast<int16_t>(x), static_cast<int16_t>(y), 1, 1,
                                          ~0u),
                            nullptr),
        &std::free);
    if (!image || xcb_get_image_data_length(image.get()) < 4)
        return std::nullopt;
    const uint8_t* bgrx = xcb_get_image_data(image.get());
    return quint32(bgrx[2]) << 16 | quint32(bgrx[1]) << 8 | bgrx[0];
}

struct RenderingCase {
    const char* name;
    // QT_XCB_GL_INTEGRATION as the user set it; empty: not set.
    QByteArray userSwitch;
    bool openGL;
};

void PrintTo(const RenderingCase& c, std::ostream* out) {
    *out << c.name;
}

class DashboardRendering : public ::testing::TestWithParam<RenderingCase> {};

// The X server here (Xvfb) offers no direct rendering: OpenGL would be Mesa's software
// rasteriser. The page shows all the same; a user's own choice of OpenGL stays theirs.
TEST_P(DashboardRendering, ShowsThePageWithOpenGLOnlyWhereItIsWorthIt) {
    const RenderingCase& c = GetParam();
    if (qgetenv("DISPLAY").isEmpty())
        GTEST_SKIP() << "runs under tests/support/with-xvfb.sh";
    if (qvtest::somethingListensOn(8789))
        GTEST_SKIP() << "a listener this test did not start holds port 8789";
    qvtest::TempHome home;
    qvtest::StandInSite gateway;
    ASSERT_TRUE(gateway.listen(8789));
    constexpr quint32 kPageColour = 0x12a05a;
    gateway.page("/", "<!doctype html><title>Vantorix Dashboard</title>"
                      "<body style=\"margin:0;background:#12a05a\"></body>");
    const ScopedVariable platform("QT_QPA_PLATFORM", "xcb");
    const ScopedVariable integration(
        "QT_XCB_GL_INTEGRATION",
        c.userSwitch.isEmpty() ? std::nullopt : std::optional<QByteArray>(c.userSwitch));
    const ScopedVariable backend("QT_QUICK_BACKEND", std::nullopt);
    qv::Clock::shared().setScale(1.0);
    qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
    struct Release {
        ~Release() {
            qv::Dashboard::release();
            qv::Bundle::setBundlePathForTesting({});
        }
    } release;

    qv::Dashboard::show();
    const auto titled = [] {
        return qv::Dashboard::windowState().visible &&
               qv::Dashboard::windowState().title == "Vantorix Dashboard";
    };
    ASSERT_TRUE(qvtest::waitUntil(titled, 60000))
        << "the window with the page's title; running " << qv::Dashboard::isRunning();
    const pid_t pid = dashboardProcess();
    ASSERT_GT(pid, 0);
    // Below the 44-pixel information bar, well inside the page.
    const auto shown = [&] {
        return pixel(qgetenv("DISPLAY"), quint32(qv::Dashboard::windowState().windowId), 300,
                     300) == kPageColour;
    };
    EXPECT_TRUE(qvtest::waitUntil(shown, 30000)) << "the page's colour in the window";
    if (c.openGL)
        EXPECT_FALSE(openGLDrivers(pid).isEmpty());
    else
        EXPECT_EQ(openGLDrivers(pid), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Cases, DashboardRendering,
                         ::testing::Values(RenderingCase{"NoDirectRendering", {}, false},
                                           RenderingCase{"UserAskedForGLX", "xcb_glx", true}),
                         [](const ::testing::TestParamInfo<RenderingCase>& info) {
                             return info.param.name;
                         });

// A site on 8789 whose files may be cached but must be revalidated: a fetch sends a
// conditional request for every file the cache still holds, a plain one for the others. Its
// page fetches them all, one after the other, and then says so in its title. Fetched, not
// loaded as scripts: a page keeps its scripts in a memory of its own.
class CacheableSite : public QObject {
public:
    static constexpr int kFiles = 24;
    static constexpr int kFileBytes = 256 * 1024;

    bool listen() {
        connect(&server_, &QTcpServer::newConnection, this, &CacheableSite::accept);
        return server_.listen(QHostAddress::LocalHost, 8789);
    }
    int conditional = 0;
    int plain = 0;

private:
    void accept() {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            socket->setParent(this);
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
                *buffer += socket->readAll();
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                const QByteArray head = buffer->left(end).toLower();
                buffer->remove(0, end + 4);
                answer(socket, head);
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    void answer(QTcpSocket* socket, const QByteArray& head) {
        const QByteArray path = head.split(' ').value(1);
        const QByteArray caching = "ETag: \"1\"\r\nCache-Control: max-age=0, must-revalidate\r\n";
        if (path == "/") {
            const QByteArray page = "<!doctype html><title>Vantorix Dashboard</title><script>"
                                    "(async () => { for (let i = 0; i < " +
                                    QByteArray::number(kFiles) +
                                    "; ++i) await (await fetch('/file' + i)).text();"
                                    " document.title = 'fetched'; })();</script>";
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: "
                          "no-store\r\nContent-Length: " +
                          QByteArray::number(page.size()) + "\r\n\r\n" + page);
        } else if (!path.startsWith("/file")) {
            socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        } else if (head.contains("\r\nif-none-match:")) {
            ++conditional;
            socket->write("HTTP/1.1 304 Not Modified\r\n" + caching + "\r\n");
        } else {
            ++plain;
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + caching +
                          "Content-Length: " + QByteArray::number(kFileBytes) + "\r\n\r\n" +
                          QByteArray(kFileBytes, 'a'));
        }
    }

    QTcpServer server_;
};

// The pages may fetch far more than the cache keeps: the next time round most files come whole
// from the site again instead of being kept in the process's memory.
TEST(DashboardMemoryCache, KeepsABoundedAmount) {
    if (qvtest::somethingListensOn(8789))
        GTEST_SKIP() << "a listener this test did not start holds port 8789";
    qvtest::TempHome home;
    CacheableSite site;
    ASSERT_TRUE(site.listen());
    qvtest::FakeEnvironment services;
    qv::DashboardWindowController controller("0123456789abcdef0123456789abcdef0123456789abcdef",
                                             services.make());
    QWebEnginePage* page = controller.webView()->page();
    const QUrl url("http://127.0.0.1:8789/");
    const auto fetched = [&] { return page->title() == "fetched"; };

    page->load(url);
    ASSERT_TRUE(qvtest::waitUntil(fetched, 60000)) << "the first round of fetches";
    ASSERT_EQ(site.plain, CacheableSite::kFiles);
    site.plain = 0;
    page->load(url);
    ASSERT_TRUE(qvtest::waitUntil([&] { return page->title() != "fetched"; }, 60000));
    ASSERT_TRUE(qvtest::waitUntil(fetched, 60000)) << "the second round of fetches";
    // 6 MiB of files against a 4 MiB bound: at most 16 of them can still be held.
    EXPECT_LE(site.conditional, 16);
    EXPECT_EQ(site.conditional + site.plain, CacheableSite::kFiles);
}

} // namespace
