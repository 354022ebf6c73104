/*
 * Builds two JavaScript texts that install the same click listener. Both carry Qt's web channel
 * library and share a flag on window, so whichever runs first installs and the other does nothing.
 * In the page, a click is followed from its target up through at most eight parents to an anchor;
 * a matching link is cancelled and its address posted to the bridge object, or queued until the
 * channel delivers that object.
 */
#include "dashboard/LinkInterceptor.h"

#include <QFile>

namespace qv {

namespace {

QString webChannelLibrary() {
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    // Without the library the installer finds no QWebChannel: matching clicks are still cancelled,
    // but nothing is posted.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// %1: whether the legacy "skillLauncher" form may be posted. The listener is installed at
// most once per document and world; a click on a "quorvane://" link never navigates, even
// before the channel is up (the message waits for it) or without a channel at all.
const char* const kInstaller = R"JS(
function __quorvaneInstallInterceptor(allowLegacy) {
  var bridge = null;
  var waiting = [];
  function post(name, body) {
    if (bridge === null) { waiting.push([name, body]); return; }
    bridge.postMessage(name, body, location.href);
  }
  function hasHandler(name) {
    return bridge === null ? true : bridge.handlerNames.indexOf(name) >= 0;
  }
  var channelExists = typeof qt !== 'undefined' && qt.webChannelTransport &&
                      typeof QWebChannel === 'function';
  if (channelExists) {
    new QWebChannel(qt.webChannelTransport, function (channel) {
      bridge = channel.objects.%1 || null;
      var queued = waiting;
      waiting = [];
      if (bridge === null) return;
      for (var i = 0; i < queued.length; i++) post(queued[i][0], queued[i][1]);
    });
  }
  document.addEventListener('click', function (event) {
    var node = event.target;
    var anchor = null;
    for (var level = 0; node && level <= 8; level++, node = node.parentElement) {
      if (node.tagName === 'A') { anchor = node; break; }
    }
    if (anchor === null) return;
    var href = anchor.getAttribute('href') || '';
    if (href.indexOf('quorvane://') !== 0) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    if (!channelExists) return;
    if (hasHandler('quorvaneLink')) {
      post('quorvaneLink', {url: href});
    } else if (allowLegacy && hasHandler('skillLauncher')) {
      var parts = href.split('/');
      post('skillLauncher', {skillId: parts[parts.length - 1]});
    }
  }, true);
}
)JS";

} // namespace

QString LinkInterceptor::userScript() {
    // Only the installer goes through arg(), so a percent sign in the library cannot be taken for
    // a placeholder. The legacy form is used once the bridge is known to lack "quorvaneLink": a
    // link ending in "/abc" then posts the skillId "abc".
    return webChannelLibrary() + QString::fromUtf8(kInstaller).arg(bridgeName) + R"JS(
(function () {
  if (window.__quorvaneInterceptorReady === true) return;
  window.__quorvaneInterceptorReady = true;
  __quorvaneInstallInterceptor(true);
})();
)JS";
}

// Library and installer sit inside the function, so their declarations stay local to it, and an
// error they throw comes back as text.
QString LinkInterceptor::fallbackScript() {
    return R"JS((function () {
  try {
    if (window.__quorvaneInterceptorReady === true) {
      console.log('[Quorvane] quorvane:// interceptor already active (WKUserScript)');
      return '';
    }
    console.log('[Quorvane] WKUserScript not found, injecting fallback interceptor');
    window.__quorvaneInterceptorReady = true;
)JS" + webChannelLibrary() +
           QString::fromUtf8(kInstaller).arg(bridgeName) + R"JS(
    __quorvaneInstallInterceptor(false);
    return '';
  } catch (e) {
    return String(e && e.message || e);
  }
})())JS";
}

} // namespace qv
