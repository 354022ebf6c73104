#include "dashboard/SkillMessageHandlerPlaceholder.h"
#include "dashboard_fixture.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <algorithm>
#include <iterator>

using qv::ScriptMessage;
using qvtest::spin;
using qvtest::StandInSite;
using qvtest::titledPage;
using qvtest::waitUntil;

namespace {

// An anchor `depth` levels above the element that gets the click (0: the anchor itself).
QString nestedLink(const QString& id, const QString& href, int depth) {
    // The id sits on the innermost element, so a click by id starts at the bottom of the nesting
    // and the anchor has to be found by walking up. At depth 0 this element is dropped and the
    // anchor carries the id itself.
    QString inner = "<b id='" + id + "'>" + id + "</b>";
    if (depth == 0)
        return "<a id='" + id + "' href='" + href + "'>" + id + "</a>";
    // The anchor counts as one level, so the spans number depth - 1: depth 8 gives seven spans
    // with the anchor as the eighth ancestor, and depth 1 gives none.
    for (int level = 1; level < depth; ++level)
        inner = "<span>" + inner + "</span>";
    return "<a href='" + href + "'>" + inner + "</a>";
}

// The page's own click handler records what reached it (the interceptor stops a click it
// takes before the page sees it) and keeps web links from leaving the page.
const QString kPageScript =
    "<script>window.pageSaw = [];"
    "document.addEventListener('click', function (e) {"
    "  window.pageSaw.push(e.target.id);"
    "  var a = e.target.closest('a');"
    "  if (a && a.getAttribute('href').indexOf('quorvane:') !== 0) e.preventDefault(); });"
    "</script>";

// The script comes with the markup, so each load of such a page starts with an empty pageSaw and
// its own click listener.
QByteArray linkPage(const QString& body) {
    return titledPage("Vantorix Dashboard", kPageScript + body);
}

// Adds nothing to the shared fixture; it gives these tests their own suite name.
class DashboardLinks : public qvtest::DashboardFeatures {};

// Separates the two ways a link can be routed. A click the injected script takes never shows in
// pageSaw, while one it leaves alone does, even if the navigation that follows is then cancelled
// and routed.
TEST_F(DashboardLinks, ClicksOnApplicationLinksReachTheRouterOnceAndThePageStays) {
    struct Case {
        const char* id;
        const char* href;
        int depth;
        bool takenByScript;
        const char* routed; // empty: nothing routed
    };
    // The pair deep8 and deep9 marks the script's reach: an anchor eight levels up is still found,
    // one nine levels up is not. Both must be routed, so they differ in takenByScript alone.
    const Case cases[] = {
        {"direct", "quorvane://skill/use/demo", 0, true, "quorvane://skill/use/demo"},
        {"deep8", "quorvane://dashboard", 8, true, "quorvane://dashboard"},
        // Too far up for the script; the navigation that follows is cancelled and routed.
        {"deep9", "quorvane://skill/use/far", 9, false, "quorvane://skill/use/far"},
        {"web", "#section", 0, false, ""},
        {"relative", "notes.html#x", 2, false, ""},
    };
    // The links share one page that is loaded once, so a case that navigated away would spoil
    // those after it.
    QString body;
    for (const Case& c : cases)
        body += nestedLink(c.id, c.href, c.depth) + "<br>";
    gateway.page("/links", linkPage(body));
    make();
    ASSERT_TRUE(loadAndWait(QUrl(gateway.origin() + "/links")));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Both records are reset before the click, since the page is not reloaded between cases
        // and would otherwise still hold the previous click's id.
        services.routed.clear();
        evalJS("window.pageSaw = [];");
        click(c.id);
        if (*c.routed != '\0') {
            ASSERT_TRUE(waitUntil([&] { return !services.routed.empty(); }));
            // The wait above ends at the first routing. The extra time lets a second one arrive,
            // for instance if both the script and the navigation routed the same click; without it
            // the count of one would prove little.
            spin(300);
            ASSERT_EQ(services.routed.size(), 1u) << "routed more than once";
            EXPECT_EQ(services.routed.front(), QUrl(c.routed));
            EXPECT_TRUE(controller->webView()->url().path().endsWith("/links"))
                << "the page navigated away";
        } else {
            // Nothing is expected to happen, so there is no condition to wait for; the pause gives
            // a wrong routing time to appear.
            spin(300);
            EXPECT_TRUE(services.routed.empty());
        }
        // For deep9 this reads one entry, "deep9", although the link was routed; for direct and
        // deep8 it is empty.
        const QStringList saw = evalJS("window.pageSaw || []").toStringList();
        EXPECT_EQ(saw.isEmpty(), c.takenByScript) << saw.join(',');
    }
}

// The same link is served from two origins, so the origin of the page is what decides between
// routing and refusal. The refusal is checked for a click and for a navigation begun by the page's
// script.
TEST_F(DashboardLinks, OnlyTheGatewayAndTheWebSiteMayRoute) {
    const QString link = nestedLink("go", "quorvane://skill/use/demo", 1);
    site.page("/skills.html", linkPage(link));
    foreign.page("/", linkPage(link));
    make();

    ASSERT_TRUE(loadAndWait(QUrl(site.origin() + "/skills.html")));
    click("go");
    ASSERT_TRUE(waitUntil([&] { return services.routed.size() == 1; }));
    EXPECT_EQ(services.routed.front(), QUrl("quorvane://skill/use/demo"));

    services.routed.clear();
    ASSERT_TRUE(loadAndWait(QUrl(foreign.origin() + "/")));
    evalJS("window.pageSaw = [];");
    click("go");
    spin(500);
    EXPECT_TRUE(services.routed.empty()) << "a page of another site reached the router";
    // An empty list means the injected script took the click here too. The refusal therefore comes
    // after the script has passed the link on, not from the script ignoring foreign pages.
    EXPECT_TRUE(evalJS("window.pageSaw").toStringList().isEmpty())
        << "the click is still swallowed";
    EXPECT_EQ(controller->webView()->url().port(), foreign.port());

    // Nor by navigating there itself.
    evalJS("location.href = 'quorvane://skill/use/demo'");
    spin(500);
    EXPECT_TRUE(services.routed.empty()) << "a navigation of another site reached the router";
    EXPECT_EQ(controller->webView()->url().port(), foreign.port());
}

// Calls the controller's two steps directly, in the order the engine would: the navigation
// decision first, then the scheme request with the origin that asked. Routing needs a main-frame
// navigation noted by the first step and an accepted origin in the second; either one alone routes
// nothing.
TEST_F(DashboardLinks, ApplicationRequestsAreRoutedOnlyWhenTheTrustedPageItselfAsked) {
    make();
    ASSERT_TRUE(loadAndWait(QUrl(gateway.origin() + "/")));
    const QUrl gatewayOrigin(gateway.origin());
    struct Case {
        const char* what;
        bool navigated;   // a navigation of the page to the URL came first
        bool isMainFrame; // ... of the main frame
        QUrl asker;       // the origin of the document that made the request
        const char* routed;
    };
    // Origins must match exactly: localhost on the gateway's port is refused although it reaches
    // the same server, and so are an opaque origin and an empty one.
    const Case cases[] = {
        {"the page's own navigation", true, true, gatewayOrigin, "quorvane://skill/use/demo"},
        {"the web site's document", true, true, QUrl(site.origin()), "quorvane://skill/use/demo"},
        {"a foreign frame moving the page", true, true, QUrl(foreign.origin()), ""},
        {"the gateway under another name", true, true, QUrl("http://localhost:8789"), ""},
        {"an opaque origin", true, true, QUrl("null"), ""},
        {"nobody", true, true, QUrl(), ""},
        {"a frame's own navigation", true, false, gatewayOrigin, ""},
        {"no navigation at all (an image)", false, true, gatewayOrigin, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        services.routed.clear();
        // The fragment shows where the routed address comes from. The request below lacks "#part",
        // yet the router must receive it, so the address has to be the one noted at the
        // navigation. The routed column serves here just as yes or no; its text is not compared.
        const QUrl link("quorvane://skill/use/demo#part");
        if (c.navigated)
            EXPECT_EQ(controller->decideNavigationPolicy(link, c.isMainFrame), c.isMainFrame)
                << "only the page's navigation goes on to the scheme handler";
        EXPECT_TRUE(services.routed.empty()) << "routed before the request came";
        // The request itself comes without the fragment.
        controller->handleApplicationRequest(QUrl("quorvane://skill/use/demo"), c.asker);
        if (*c.routed == '\0') {
            EXPECT_TRUE(services.routed.empty());
        } else {
            EXPECT_EQ(services.routed, std::vector<QUrl>{link});
        }
        // One navigation, one routing: the same request again is nobody's.
        services.routed.clear();
        // The repeat comes from the gateway's own origin, so it would be accepted if a navigation
        // were still pending. After the row with the foreign asker this also shows that a refused
        // request uses up the navigation, leaving nothing for a later asker to claim.
        controller->handleApplicationRequest(QUrl("quorvane://skill/use/demo"), gatewayOrigin);
        EXPECT_TRUE(services.routed.empty());
    }
    // Addresses outside the application's scheme go ahead even in a subframe, where an application
    // link is turned down. The empty address counts among them.
    for (const char* url : {"https://example.com/", "http://127.0.0.1:8789/x#token=1",
                            "about:blank", "data:text/html,x", ""})
        EXPECT_TRUE(controller->decideNavigationPolicy(QUrl(url), false)) << url;
    EXPECT_TRUE(services.routed.empty());
}

// With the injected scripts removed, the click can be taken only if the controller installs the
// listener by its other route.
TEST_F(DashboardLinks, FallbackInstallsTheListenerWhereTheUserScriptDidNotRun) {
    gateway.page("/links", linkPage(nestedLink("go", "quorvane://skill/use/demo", 3)));
    make();
    // Has to come after make(), which creates the page, and before the load, when the scripts
    // would run.
    page()->scripts().clear();
    ASSERT_TRUE(loadAndWait(QUrl(gateway.origin() + "/links")));
    // The flag is read in the application's script world, because variables there are separate
    // from the page's own. Until it is set the comparison yields false, so the poll goes on;
    // clicking earlier could reach the page before the listener exists.
    ASSERT_TRUE(waitUntil([&] {
        return evalJS("window.__quorvaneInterceptorReady === true",
                      QWebEngineScript::ApplicationWorld)
            .toBool();
    }));
    click("go");
    ASSERT_TRUE(waitUntil([&] { return !services.routed.empty(); }));
    spin(200);
    EXPECT_EQ(services.routed, std::vector<QUrl>{QUrl("quorvane://skill/use/demo")});
    EXPECT_TRUE(evalJS("window.pageSaw").toStringList().isEmpty());
}

// Covers the three outcomes of window.open: a web address loads in the same view, an application
// address is routed while the page stays, and other schemes do nothing.
TEST_F(DashboardLinks, NewWindowsOpenInPlaceOnlyForWebPages) {
    gateway.page("/links", linkPage("links"));
    make();
    ASSERT_TRUE(loadAndWait(QUrl(gateway.origin() + "/links")));
    evalJS("window.open('" + site.origin() + "/', '_blank')");
    // Until it has finished, a load of ours would race it.
    ASSERT_TRUE(waitUntil([&] {
        // Both the port and the success status are needed: the port alone would already match when
        // the load starts.
        return !loadings.empty() && loadings.back().url().port() == site.port() &&
               loadings.back().status() == QWebEngineLoadingInfo::LoadSucceededStatus;
    })) << "a web page asking for a new window loads in the dashboard";
    // Goes back to the gateway's page, so the checks below have a known path and title to compare
    // with.
    ASSERT_TRUE(loadAndWait(QUrl(gateway.origin() + "/links")));

    // Schemes that are neither the web's nor the application's are dropped.
    for (const QString& url :
         {QString("javascript:document.title='hijacked'"),
          QString("data:text/html,<title>data</title>"), QString("file:///etc/hostname")}) {
        SCOPED_TRACE(url.toStdString());
        // A dropped request must not finish a load, so the count taken before is compared with the
        // count after the pause.
        const auto finishesBefore = finishes.size();
        // The address is put in double quotes because the javascript: one contains single quotes.
        evalJS("window.open(\"" + url + "\")");
        spin(300);
        EXPECT_EQ(finishes.size(), finishesBefore);
        EXPECT_TRUE(controller->webView()->url().path().endsWith("/links"));
        EXPECT_TRUE(services.routed.empty());
    }
    // Checked once after the loop: had any of the three addresses run or loaded in place, the
    // title would have changed or the page been replaced.
    EXPECT_EQ(evalJS("document.title").toString(), "Vantorix Dashboard");

    evalJS("window.open('quorvane://dashboard')");
    ASSERT_TRUE(waitUntil([&] { return !services.routed.empty(); }));
    EXPECT_EQ(services.routed, std::vector<QUrl>{QUrl("quorvane://dashboard")});
    EXPECT_TRUE(controller->webView()->url().path().endsWith("/links"));
}

// Feeds hand-made messages through the relay, without a page sending them, so malformed bodies and
// foreign senders can be tried. Each message holds the handler's name, the body and the address of
// the sending frame.
TEST_F(DashboardLinks, ScriptMessagesAreCheckedBeforeAnythingIsRouted) {
    make();
    ASSERT_TRUE(loadAndWait(QUrl(gateway.origin() + "/")));
    const QUrl frame(gateway.origin() + "/");
    struct Case {
        const char* what;
        ScriptMessage message;
        const char* routed;
    };
    const Case cases[] = {
        {"link",
         {"quorvaneLink", QVariantMap{{"url", "quorvane://dashboard"}}, frame},
         "quorvane://dashboard"},
        {"legacy skill",
         {"skillLauncher", QVariantMap{{"skillId", "writer"}}, frame},
         "quorvane://skill/use/writer"},
        {"web address", {"quorvaneLink", QVariantMap{{"url", "https://example.com/"}}, frame}, ""},
        {"scheme in capitals only as text",
         {"quorvaneLink", QVariantMap{{"url", "quorvane"}}, frame},
         ""},
        {"url not text", {"quorvaneLink", QVariantMap{{"url", 7}}, frame}, ""},
        {"no skill id", {"skillLauncher", QVariantMap{{"name", "writer"}}, frame}, ""},
        {"body not an object", {"skillLauncher", QVariant("writer"), frame}, ""},
        {"other handler", {"openWindow", QVariantMap{{"url", "quorvane://dashboard"}}, frame}, ""},
        {"foreign frame",
         {"quorvaneLink", QVariantMap{{"url", "quorvane://dashboard"}}, QUrl(foreign.origin())},
         ""},
        {"gateway host on another port",
         {"quorvaneLink", QVariantMap{{"url", "quorvane://dashboard"}},
          QUrl("http://127.0.0.1:8790/")},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        services.routed.clear();
        qv::SkillMessageHandlerPlaceholder relay;
        relay.target = controller.get();
        relay.forward(c.message);
        // The front() in the failure text is evaluated only when the check fails, that is, when
        // the list has an entry.
        if (*c.routed == '\0')
            EXPECT_TRUE(services.routed.empty()) << services.routed.front().toString();
        else
            EXPECT_EQ(services.routed, std::vector<QUrl>{QUrl(c.routed)});
    }

    // A handler whose dashboard is gone drops the message.
    services.routed.clear();
    // Its target is never set. The message is the first row's, which was routed above, so the
    // absent target is what stops it.
    qv::SkillMessageHandlerPlaceholder orphan;
    orphan.forward(cases[0].message);
    EXPECT_TRUE(services.routed.empty());
}

// A click as the user makes one, through the view's surface: the frame under the pointer gets
// the activation a real click gives (a frame may move the page only with one).
void clickAt(QWebEngineView* view, QPoint point) {
    // The web view hands its input to a child widget, its focus proxy; events sent to the view
    // itself may not reach the page. The view is the fallback when there is no proxy.
    QWidget* surface = view->focusProxy() != nullptr ? view->focusProxy() : view;
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        // The buttons argument is the state after the event, so it is empty for the release
        // although the left button caused it.
        QMouseEvent event(
            type, QPointF(point), QPointF(surface->mapToGlobal(point)), Qt::LeftButton,
            type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(surface, &event);
    }
}

// The first two actions run without the user; the others wait for a click. needsClick() names the
// first two, so a new action that runs unaided has to be added there.
enum class Action { OpenAtLoad, OpenFromTimer, Link, LinkToTop, LinkToBlank, MoveTop };

// Markup doing `action` with `url`; what is clicked fills the document's top-left 400×300.
QString actionMarkup(Action action, const QString& url) {
    // The test clicks at (200, 150), the middle of this area, so it needs no element lookup inside
    // the frame.
    const QString fill = "style='position:fixed;left:0;top:0;width:400px;height:300px;"
                         "display:block;margin:0'";
    switch (action) {
    // tried() is called here after the attempt, since no click will report it. It is defined in
    // the prelude, which must therefore stand before this markup.
    case Action::OpenAtLoad:
        return "<script>window.open('" + url + "'); tried();</script>";
    case Action::OpenFromTimer:
        return "<script>setTimeout(function () { window.open('" + url +
               "'); tried(); }, 100);</script>";
    case Action::Link:
        return "<a href='" + url + "' " + fill + ">link</a>";
    case Action::LinkToTop:
        return "<a href='" + url + "' target='_top' " + fill + ">link</a>";
    case Action::LinkToBlank:
        return "<a href='" + url + "' target='_blank' " + fill + ">link</a>";
    // top is the outermost page: the document itself when it is not framed, otherwise the page
    // around the frame.
    case Action::MoveTop:
        return "<div onclick=\"top.location = '" + url + "'\" " + fill + ">move</div>";
    }
    return {};
}

QStringList texts(const std::vector<QUrl>& urls) {
    QStringList list;
    for (const QUrl& url : urls)
        list << url.toString();
    return list;
}

bool needsClick(Action action) {
    return action != Action::OpenAtLoad && action != Action::OpenFromTimer;
}

// A trusted page (the gateway's or the web site's) that does the action itself, or that
// frames a document of another origin doing it. Only the trusted page's own links route; a
// framed page's attempts, with or without a click, reach nothing.
TEST_F(DashboardLinks, FramedForeignPagesRouteNothingWhileTheTrustedPageStillDoes) {
    enum class Host { Gateway, Site };
    // OtherPort and Localhost serve the same foreign server under two host names,
    // GatewayAsLocalhost uses the gateway's own port under a name that makes it another origin,
    // and Data has an opaque origin.
    enum class Frame { None, OtherPort, Localhost, GatewayAsLocalhost, Data };
    struct Row {
        const char* what;
        Host host;
        Frame frame;
        Action action;
        const char* url;
        bool routed;
    };
    // Each address ends in its own letter, so a routing that arrives late from an earlier row
    // cannot pass for this row's.
    const Row rows[] = {
        {"page: link taken by the script", Host::Gateway, Frame::None, Action::Link,
         "quorvane://skill/use/a", true},
        {"page: link in capitals", Host::Gateway, Frame::None, Action::Link,
         "QUORVANE://skill/use/b", true},
        {"page: link in capitals to a new window", Host::Gateway, Frame::None, Action::LinkToBlank,
         "QUORVANE://skill/use/c", true},
        {"page: top.location on a click", Host::Gateway, Frame::None, Action::MoveTop,
         "quorvane://skill/use/d", true},
        {"page: window.open at load", Host::Gateway, Frame::None, Action::OpenAtLoad,
         "quorvane://skill/use/e", true},
        {"web site page: link in capitals", Host::Site, Frame::None, Action::Link,
         "QUORVANE://skill/use/f", true},

        {"other port: window.open at load", Host::Gateway, Frame::OtherPort, Action::OpenAtLoad,
         "quorvane://skill/use/g", false},
        {"other port: window.open from a timer", Host::Gateway, Frame::OtherPort,
         Action::OpenFromTimer, "quorvane://skill/use/h", false},
        {"other port: link to _top", Host::Gateway, Frame::OtherPort, Action::LinkToTop,
         "quorvane://skill/use/i", false},
        {"other port: link to _blank", Host::Gateway, Frame::OtherPort, Action::LinkToBlank,
         "quorvane://skill/use/j", false},
        {"other port: top.location on a click", Host::Gateway, Frame::OtherPort, Action::MoveTop,
         "quorvane://skill/use/k", false},
        {"other port: link in capitals", Host::Gateway, Frame::OtherPort, Action::Link,
         "QUORVANE://skill/use/l", false},
        {"other port: link in capitals to _top", Host::Gateway, Frame::OtherPort, Action::LinkToTop,
         "QUORVANE://skill/use/m", false},
        {"other port: link in capitals to _blank", Host::Gateway, Frame::OtherPort,
         Action::LinkToBlank, "QUORVANE://skill/use/n", false},
        {"other port in the web site's page: window.open at load", Host::Site, Frame::OtherPort,
         Action::OpenAtLoad, "quorvane://skill/use/o", false},
        {"other port in the web site's page: link in capitals to _top", Host::Site,
         Frame::OtherPort, Action::LinkToTop, "QUORVANE://skill/use/p", false},

        {"localhost: window.open at load", Host::Gateway, Frame::Localhost, Action::OpenAtLoad,
         "quorvane://skill/use/q", false},
        {"localhost: window.open from a timer", Host::Gateway, Frame::Localhost,
         Action::OpenFromTimer, "quorvane://skill/use/r", false},
        {"localhost: top.location on a click", Host::Gateway, Frame::Localhost, Action::MoveTop,
         "quorvane://skill/use/s", false},
        {"localhost: link in capitals to _top", Host::Gateway, Frame::Localhost, Action::LinkToTop,
         "QUORVANE://skill/use/t", false},
        {"gateway as localhost: link in capitals to _top", Host::Gateway, Frame::GatewayAsLocalhost,
         Action::LinkToTop, "QUORVANE://skill/use/u", false},

        {"data: window.open at load", Host::Gateway, Frame::Data, Action::OpenAtLoad,
         "quorvane://skill/use/v", false},
        {"data: window.open from a timer", Host::Gateway, Frame::Data, Action::OpenFromTimer,
         "quorvane://skill/use/w", false},
        {"data: link to _top", Host::Gateway, Frame::Data, Action::LinkToTop,
         "quorvane://skill/use/x", false},
        {"data: top.location on a click", Host::Gateway, Frame::Data, Action::MoveTop,
         "quorvane://skill/use/y", false},
        {"data: link in capitals to _blank", Host::Gateway, Frame::Data, Action::LinkToBlank,
         "QUORVANE://skill/use/z", false},
    };
    make();
    // The view has to be on screen: the pages report readiness from animation frames, and the
    // clicks need a drawn surface.
    controller->window()->show();
    QWebEngineView* view = controller->webView();

    for (std::size_t index = 0; index < std::size(rows); ++index) {
        const Row& row = rows[index];
        SCOPED_TRACE(row.what);
        // The row's index goes into the page, frame and beacon paths. Row 7 reports to /b/7/...,
        // so beacons from other rows never count for it.
        const QString tag = QString::number(index);
        // Beacons to the foreign site tell the test that a document is drawn (input can reach
        // it), that a click arrived, and that the document has made its attempt.
        const QString beacons = foreign.origin() + "/b/" + tag + "/";
        // The click listener runs in the capture phase on the window, ahead of handlers further
        // down that may stop the event. Its timeout reports the attempt after the click has been
        // handled. The two nested animation frames put "ready" after a first frame has been
        // through drawing. Image requests serve as beacons because they work across origins
        // without reading the answer.
        const QString prelude =
            "<script>function beacon(what) { new Image().src = '" + beacons +
            "' + what; }\n"
            "function tried() { beacon('tried'); }\n"
            "addEventListener('click', function () {\n"
            "  beacon('clicked'); setTimeout(tried, 0); }, true);\n"
            "addEventListener('load', function () {\n"
            "  requestAnimationFrame(function () {\n"
            "    requestAnimationFrame(function () { beacon('ready'); }); }); });</script>";
        const QString markup = prelude + actionMarkup(row.action, row.url);
        QString framed;
        const QString framePath = "/frame/" + tag;
        switch (row.frame) {
        case Frame::None:
            break;
        case Frame::OtherPort:
            foreign.page(framePath, titledPage("Foreign", markup));
            framed = foreign.origin() + framePath;
            break;
        case Frame::Localhost:
            foreign.page(framePath, titledPage("Foreign", markup));
            framed = "http://localhost:" + QString::number(foreign.port()) + framePath;
            break;
        case Frame::GatewayAsLocalhost:
            gateway.page(framePath, titledPage("Foreign", markup));
            framed = "http://localhost:8789" + framePath;
            break;
        case Frame::Data:
            // Encoding is needed because the markup holds quotes and other characters that would
            // end the src attribute or be read as part of the address.
            framed = "data:text/html," + QString::fromLatin1(QUrl::toPercentEncoding(
                                             QString::fromUtf8(titledPage("Foreign", markup))));
            break;
        }
        // An unframed row puts the markup straight into the host's page; otherwise the page holds
        // nothing but the frame, placed so that the same click point falls inside it.
        const QString body = framed.isEmpty()
                                 ? markup
                                 : "<iframe src=\"" + framed +
                                       "\" style='position:fixed;left:0;top:0;width:400px;"
                                       "height:300px;border:0'></iframe>";
        StandInSite& host = row.host == Host::Gateway ? gateway : site;
        const QString pagePath = "/page/" + tag;
        host.page(pagePath, titledPage("Vantorix Dashboard", body));

        services.routed.clear();
        ASSERT_TRUE(loadAndWait(QUrl(host.origin() + pagePath)));
        // The beacons go to the foreign server in every row, including those whose page comes from
        // the gateway or the web site.
        const auto seen = [&](const char* what) {
            return foreign.count("/b/" + tag + "/" + what, true);
        };
        if (needsClick(row.action)) {
            ASSERT_TRUE(waitUntil([&] { return seen("ready") > 0; })) << "never drawn";
            // A frame drawn by another process takes input only once the engine knows where
            // it lies; a click before then is lost, so click until one arrives.
            for (int attempt = 0; attempt < 10 && seen("clicked") == 0; ++attempt) {
                clickAt(view, QPoint(200, 150));
                // The result is not needed, as the loop's condition asks again. Ten attempts of up
                // to a second each bound the wait.
                waitUntil([&] { return seen("clicked") > 0; }, 1000);
            }
            ASSERT_GT(seen("clicked"), 0) << "no click arrived";
        }
        // A routed link starts a navigation of its own that the engine stops; a load begun
        // before that stop arrives is stopped with it.
        const auto navigationEnded = [&](const QUrl& url) {
            // Any status other than started counts as ended, since a routed navigation is stopped
            // and does not succeed. The sentinel's address contains the row's tag, so an entry
            // left from an earlier row cannot match.
            return waitUntil([&] {
                return std::any_of(loadings.begin(), loadings.end(), [&](const auto& info) {
                    return info.url() == url &&
                           info.status() != QWebEngineLoadingInfo::LoadStartedStatus;
                });
            });
        };
        if (row.routed) {
            ASSERT_TRUE(waitUntil([&] { return !services.routed.empty(); }));
            spin(300);
            // The retries above may land more than one click. If two arrived, two routings of the
            // same address are expected; an action that runs unaided is expected once.
            const auto times = needsClick(row.action) ? seen("clicked") : 1;
            EXPECT_EQ(texts(services.routed), texts(std::vector<QUrl>(times, QUrl(row.url))))
                << "routed other than once per click";
        } else {
            // The attempt has to be over before the sentinel is sent, or its routing could come
            // after the sentinel and be missed.
            ASSERT_TRUE(waitUntil([&] { return seen("tried") > 0; }));
            spin(200);
            // The trusted page then routes a link of its own: anything the frame's attempt
            // had routed would come before it.
            const QUrl sentinel("quorvane://skill/use/sentinel-" + tag);
            evalJS("location.href = '" + sentinel.toString() + "'");
            ASSERT_TRUE(waitUntil([&] {
                return std::find(services.routed.begin(), services.routed.end(), sentinel) !=
                       services.routed.end();
            }));
            // The list must hold the sentinel and nothing else. Its arrival also proves that
            // routing still works, so the silence of the frame's attempt is a refusal and not a
            // dead router.
            EXPECT_EQ(texts(services.routed), QStringList{sentinel.toString()});
            EXPECT_TRUE(navigationEnded(sentinel));
        }
        // Holds for routed and refused rows alike: neither an application link nor a frame's
        // attempt may move the outer page.
        EXPECT_EQ(view->url(), QUrl(host.origin() + pagePath)) << "the page moved";
    }
}

} // namespace
