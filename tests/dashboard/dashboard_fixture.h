#pragma once

#include "dashboard/DashboardWindowController.h"
#include "fake_environment.h"
#include "stand_in_site.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <QVariant>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace qvtest {

bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 60000);
void spin(int ms);

// A dashboard against a stand-in gateway page on 8789, a stand-in web site (the service's
// `webBaseURL`) and a third site that is neither.
class DashboardFeatures : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    qv::DashboardWindowController& make();
    QWebEnginePage* page() const;
    QVariant evalJS(const QString& script, quint32 world = QWebEngineScript::MainWorld);
    // Loads `url` in the view and waits for that navigation to finish successfully.
    bool loadAndWait(const QUrl& url);
    // Clicks the element with the id in the page, as the page itself would.
    void click(const QString& elementId);

    TempHome home;
    FakeEnvironment services;
    StandInSite gateway;
    StandInSite site;
    StandInSite foreign;
    std::unique_ptr<qv::DashboardWindowController> controller;
    std::vector<bool> finishes;
    // Every start and end of a load the page reports, in order.
    std::vector<QWebEngineLoadingInfo> loadings;
};

} // namespace qvtest
