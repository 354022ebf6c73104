/*
 * Stands in for what the dashboard reads from and calls outside itself. A test sets the values
 * here, calls make() and gives the result to the code under test; calls made through it are then
 * kept here, in call order within each recorder. The environment holds pointers to these
 * observables and callbacks that capture this object, so the object must stay in place and outlive
 * every user of the environment.
 */
#pragma once

#include "dashboard/DashboardEnvironment.h"

#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <QWidget>
#include <utility>
#include <vector>

namespace qvtest {

// The dashboard's outside world for tests: observable account data the test sets, and
// recorders for every call the dashboard makes out.
struct FakeEnvironment {
    qv::Observable<QString> balance{QStringLiteral("获取中...")};
    qv::Observable<QString> todayUsed;
    qv::Observable<QString> inviteUrl;
    qv::Observable<QStringList> models{QStringList{"AUTO"}};
    qv::Observable<QString> selectedModel{QStringLiteral("AUTO")};
    qv::Observable<qint64> unreadCount{0};
    std::optional<QString> apiKey;
    QString webBaseURL;

    std::vector<std::pair<QString, QVariantMap>> events;
    std::vector<QUrl> routed;
    std::vector<QUrl> opened;
    std::vector<QUrl> secretPages;
    QStringList selected;
    // A QPointer turns null when its widget is destroyed, so a recorded anchor can still be
    // examined afterwards.
    std::vector<QPointer<QWidget>> channelAnchors;
    std::vector<QPointer<QWidget>> messageBoxAnchors;
    int repairs = 0;

    QStringList eventNames() const {
        QStringList names;
        for (const auto& [name, params] : events)
            names << name;
        return names;
    }

    qv::DashboardEnvironment make() {
        qv::DashboardEnvironment env;
        env.balance = &balance;
        env.todayUsed = &todayUsed;
        env.inviteUrl = &inviteUrl;
        env.models = &models;
        env.selectedModel = &selectedModel;
        env.unreadCount = &unreadCount;
        // Taken once, so set webBaseURL before make(); apiKey is read again at each call and may
        // change later.
        env.webBaseURL = webBaseURL;
        env.apiKey = [this] { return apiKey; };
        // Only records the id: selectedModel keeps its value until the test sets it.
        env.selectModel = [this](const QString& id) { selected << id; };
        env.track = [this](const QString& name, const QVariantMap& params) {
            events.emplace_back(name, params);
        };
        env.routeURL = [this](const QUrl& url) { routed.push_back(url); };
        env.openExternal = [this](const QUrl& url) { opened.push_back(url); };
        env.openSecretPage = [this](const QUrl& url) { secretPages.push_back(url); };
        env.openChannelPanel = [this](QWidget* anchor) { channelAnchors.emplace_back(anchor); };
        env.openMessageBox = [this](QWidget* anchor) { messageBoxAnchors.emplace_back(anchor); };
        env.triggerSelfRepair = [this] { ++repairs; };
        return env;
    }
};

} // namespace qvtest
