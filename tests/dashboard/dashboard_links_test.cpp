#include "dashboard/SkillMessageHandlerPlaceholder.h"
#include "dashboard_fixture.h"

#include <QWebEngineScriptCollection>
#include <QWebEngineView>

using qv::ScriptMessage;
using qvtest::spin;
using qvtest::titledPage;
using qvtest::waitUntil;

namespace {

// An anchor `depth` levels above the element that gets the click (0: the anchor itself).
QString nestedLink(const QString& id, const QString& href, int depth) {
    QString inner = "<b id='" + id + "'>" + id + "</b>";
    if (depth == 0)
        return "<a id='" + id + "' href='" + href + "'>" + id + "</a>";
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

QByteArray linkPage(const QString& body) {
    return titledPage("Vantorix Dashboard", kPageScript + body);
}

class DashboardLinks : public qvtest::DashboardFeatures {};

TEST_F(DashboardLinks, ClicksOnApplicationLinksReachTheRouterOnceAndThePageStays) {
    struct Case {
        const char* id;
        const char* href;
        int depth;
        bool takenByScript;
        const char* routed; // empty: nothing routed
    };
    const Case cases[] = {
        {"direct", "quorvane://skill/use/demo", 0, true, "quorvane://skill/use/demo"},
        {"deep8", "quorvane://dashboard", 8, true, "quorvane://dashboard"},
        // Too far up for the script; the navigation that follows is cancelled and routed.
        {"deep9", "quorvane://skill/use/far", 9, false, "quorvane://skill/use/far"},
        {"web", "#section", 0, false, ""},
        {"relative", "notes.html#x", 2, false, ""},
    };
    QString body;
    for (const Case& c : cases)
        body += nestedLink(c.id, c.href, c.depth) + "<br>";
    gateway.page("/links", linkPage(body));
    make();
    ASSERT_TRUE(loadAndWait(QUrl(gateway.origin() + "/links")));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        services.routed.clear();
        evalJS("window.pageSaw = [];");
        click(c.id);
        if (*c.routed != '\0') {
            ASSERT_TRUE(waitUntil([&] { return !services.routed.empty(); }));
            spin(300);
            ASSERT_EQ(services.routed.size(), 1u) << "routed more than once";
            EXPECT_EQ(services.routed.front(), QUrl(c.routed));
            EXPECT_TRUE(controller->webView()->url().path().endsWith("/links"))
                << "the page navigated away";
        } else {
            spin(300);
            EXPECT_TRUE(services.routed.empty());
        }
        const QStringList saw = evalJS("window.pageSaw || []").toStringList();
        EXPECT_EQ(saw.isEmpty(), c.takenByScript) << saw.join(',');
    }
}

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
    EXPECT_TRUE(evalJS("window.pageSaw").toStringList().isEmpty())
        << "the click is still swallowed";
    EXPECT_EQ(controller->webView()->url().port(), foreign.port());

    // Nor by navigating there itself.
    evalJS("location.href = 'quorvane://skill/use/demo'");
    spin(500);
    EXPECT_TRUE(services.routed.empty()) << "a navigation of another site reached the router";
    EXPECT_EQ(controller->webView()->url().port(), foreign.port());
}

TEST_F(DashboardLinks, NavigationsToTheApplicationSchemeAreCancelledAndRoutedFromTrustedPages) {
    make();
    ASSERT_TRUE(loadAndWait(QUrl(gateway.origin() + "/")));
    const QUrl link("quorvane://skill/use/demo");
    EXPECT_FALSE(controller->decideNavigationPolicy(link, true));
    EXPECT_EQ(services.routed, std::vector<QUrl>{link});
    services.routed.clear();
    EXPECT_FALSE(controller->decideNavigationPolicy(link, false))
        << "a frame's navigation is cancelled";
    EXPECT_TRUE(services.routed.empty()) << "a frame of unknown origin reached the router";
    for (const char* url : {"https://example.com/", "http://127.0.0.1:8789/x#token=1",
                            "about:blank", "data:text/html,x", ""})
        EXPECT_TRUE(controller->decideNavigationPolicy(QUrl(url), true)) << url;
    EXPECT_TRUE(services.routed.empty());
}

TEST_F(DashboardLinks, FallbackInstallsTheListenerWhereTheUserScriptDidNotRun) {
    gateway.page("/links", linkPage(nestedLink("go", "quorvane://skill/use/demo", 3)));
    make();
    page()->scripts().clear();
    ASSERT_TRUE(loadAndWait(QUrl(gateway.origin() + "/links")));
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

TEST_F(DashboardLinks, NewWindowsOpenInPlaceOnlyForWebPages) {
    gateway.page("/links", linkPage("links"));
    make();
    ASSERT_TRUE(loadAndWait(QUrl(gateway.origin() + "/links")));
    evalJS("window.open('" + site.origin() + "/', '_blank')");
    ASSERT_TRUE(waitUntil([&] { return controller->webView()->url().port() == site.port(); }))
        << "a web page asking for a new window loads in the dashboard";
    ASSERT_TRUE(loadAndWait(QUrl(gateway.origin() + "/links")));

    // Schemes that are neither the web's nor the application's are dropped.
    for (const QString& url :
         {QString("javascript:document.title='hijacked'"),
          QString("data:text/html,<title>data</title>"), QString("file:///etc/hostname")}) {
        SCOPED_TRACE(url.toStdString());
        const auto finishesBefore = finishes.size();
        evalJS("window.open(\"" + url + "\")");
        spin(300);
        EXPECT_EQ(finishes.size(), finishesBefore);
        EXPECT_TRUE(controller->webView()->url().path().endsWith("/links"));
        EXPECT_TRUE(services.routed.empty());
    }
    EXPECT_EQ(evalJS("document.title").toString(), "Vantorix Dashboard");

    evalJS("window.open('quorvane://dashboard')");
    ASSERT_TRUE(waitUntil([&] { return !services.routed.empty(); }));
    EXPECT_EQ(services.routed, std::vector<QUrl>{QUrl("quorvane://dashboard")});
    EXPECT_TRUE(controller->webView()->url().path().endsWith("/links"));
}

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
        if (*c.routed == '\0')
            EXPECT_TRUE(services.routed.empty()) << services.routed.front().toString();
        else
            EXPECT_EQ(services.routed, std::vector<QUrl>{QUrl(c.routed)});
    }

    // A handler whose dashboard is gone drops the message.
    services.routed.clear();
    qv::SkillMessageHandlerPlaceholder orphan;
    orphan.forward(cases[0].message);
    EXPECT_TRUE(services.routed.empty());
}

} // namespace
