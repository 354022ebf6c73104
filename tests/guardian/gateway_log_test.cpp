#include "gateway_fixture.h"
#include "platform/Redactor.h"
#include "support/other_user_listener.h"
#include "support/temp_home.h"
#include "telemetry/GatewayLogClassifier.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

namespace {

// A WebSocket client that connects once with each client id given and a wrong token, one after
// the other, and waits for each refusal. Given on the command line: it runs as another user,
// who may not read our files.
const char* const kRefusedClient = R"JS(
const net = require('net');
const crypto = require('crypto');
const port = Number(process.argv[1]);
const ids = JSON.parse(process.argv[2]);
setTimeout(() => { console.log('timeout'); process.exit(1); }, 60000);

function frame(text) {
  const payload = Buffer.from(text, 'utf8');
  const mask = crypto.randomBytes(4);
  const head = payload.length < 126 ? Buffer.from([0x81, 0x80 | payload.length])
    : Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 0xff]);
  const body = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
  return Buffer.concat([head, mask, body]);
}

function refused(id) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    let buf = Buffer.alloc(0);
    let upgraded = false;
    sock.on('error', reject);
    sock.on('connect', () => sock.write('GET / HTTP/1.1\r\nHost: 127.0.0.1:' + port +
      '\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ' +
      crypto.randomBytes(16).toString('base64') + '\r\nSec-WebSocket-Version: 13\r\n\r\n'));
    sock.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      if (!upgraded) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        buf = buf.subarray(end + 4);
        upgraded = true;
        sock.write(frame(JSON.stringify({ type: 'req', id: 'c1', method: 'connect', params: {
          minProtocol: 3, maxProtocol: 3, client: { id, mode: 'webchat' },
          auth: { token: 'not-the-token' } } })));
      }
      while (buf.length >= 2) {
        let length = buf[1] & 0x7f;
        let offset = 2;
        if (length === 126) {
          if (buf.length < 4) return;
          length = buf.readUInt16BE(2);
          offset = 4;
        }
        if (buf.length < offset + length) return;
        const text = buf.subarray(offset, offset + length).toString('utf8');
        buf = buf.subarray(offset + length);
        if (text.includes('"id":"c1"')) {
          sock.destroy();
          resolve(text);
        }
      }
    });
  });
}

(async () => {
  for (const id of ids) console.log(await refused(id));
  console.log('done');
  process.exit(0);
})().catch((e) => { console.log('failed: ' + e.message); process.exit(1); });
)JS";

} // namespace

// Anyone on the machine may connect to the gateway and name its client as it likes; the
// gateway logs the refusal, and the watchdog files reports from the gateway's log under the
// user's account. Whatever another user names its client, no line of the log yields a report.
TEST(GatewayLogOtherUser, NoClientIdOfAnotherUserYieldsAReport) {
    if (!qvtest::OtherUserListener::available())
        GTEST_SKIP() << "playing another user needs root, setpriv and node";
    const int port = qvtest::freePort();
    qvtest::RuntimeGateway gateway(port, QString(48, 'a'));
    ASSERT_TRUE(gateway.start());
    // The port-conflict line the gateway itself writes, then a phrase of every other rule.
    const QStringList ids = {"listen EADDRINUSE: address already in use 127.0.0.1:8789",
                             "EADDRINUSE",
                             "port in use",
                             "Config invalid: JSON5: invalid character",
                             "json5 parse failed",
                             "disconnected code=1006",
                             "missing scope: operator.admin",
                             "uncaughtException",
                             "unhandledRejection",
                             "plugin x failed to load",
                             "device_token_mismatch",
                             "unauthorized"};
    QProcess client;
    client.setProgram("/usr/bin/setpriv");
    client.setArguments(
        {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/node", "-e",
         QString::fromUtf8(kRefusedClient), QString::number(port),
         QString::fromUtf8(
             QJsonDocument(QJsonArray::fromStringList(ids)).toJson(QJsonDocument::Compact))});
    client.setWorkingDirectory("/");
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start();
    const bool ended = client.waitForFinished(90000);
    if (!ended) {
        client.kill();
        client.waitForFinished(5000);
    }
    const QString output = QString::fromUtf8(client.readAll());
    ASSERT_TRUE(ended) << "the other user's client did not end within 90 s: "
                       << output.toStdString();
    ASSERT_TRUE(output.trimmed().endsWith("done")) << output.toStdString();
    EXPECT_EQ(output.count("\"ok\":false"), ids.size()) << output.toStdString();

    // Each refusal was logged before it was answered, up to the rate limit; the line that
    // counts the others comes at the end of the limit's 10-s window.
    const QString logPath = gateway.stateDir() + "/gateway.log";
    QString log;
    const QDeadlineTimer deadline(40000);
    while (!(log = QString::fromUtf8(qvtest::readFile(logPath))).contains("not logged") &&
           !deadline.hasExpired())
        QThread::msleep(100);
    EXPECT_TRUE(log.contains("refused connect")) << log.toStdString();
    EXPECT_TRUE(log.contains("not logged"))
        << "no line counting the refusals left out within 40 s: " << log.toStdString();
    const qv::Redactor redactor;
    for (const QString& line : log.split('\n', Qt::SkipEmptyParts)) {
        const auto finding = qv::GatewayLogClassifier::classify(line, redactor);
        EXPECT_FALSE(finding) << "a report of type "
                              << (finding ? finding->type : QString()).toStdString()
                              << " from: " << line.toStdString();
    }
}
