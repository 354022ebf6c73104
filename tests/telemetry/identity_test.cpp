/*
 * Checks how raw facts about a machine become the strings telemetry identifies it by. Most of the
 * MachineIdentity calls here come in two forms: one takes the raw input, so a table can pin its
 * exact result, and one takes no argument and reads the running machine, so just its shape or a
 * lower bound can be checked. The bundle path is shared state that one test points at a temporary
 * folder and sets again before it ends. The last test follows the identifiers into ErrorReporter
 * and EventTracker.
 */
#include "platform/Bundle.h"
#include "platform/MachineInfo.h"
#include "support/temp_home.h"
#include "telemetry/ErrorReporter.h"
#include "telemetry/EventTracker.h"
#include "telemetry/MachineIdentity.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using qv::MachineIdentity;

namespace {

// Capitals only: an id written in lower-case hexadecimal does not match.
const QRegularExpression kUUID("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$");

} // namespace

TEST(MachineIdentity, SystemVersionFromTheKernelRelease) {
    // Up to three leading numbers are kept, a missing one becomes 0 and any suffix is dropped:
    // "6.8" gives 6.8.0, "4.19.112+" gives 4.19.112.
    const std::pair<const char*, const char*> cases[] = {
        {"6.1.0-18-amd64", "Linux 6.1.0"}, {"5.15.0", "Linux 5.15.0"},     {"6.8", "Linux 6.8.0"},
        {"4.19.112+", "Linux 4.19.112"},   {"6.10.0-rc3", "Linux 6.10.0"}, {"", "Linux 0.0.0"},
    };
    for (const auto& [release, expected] : cases)
        EXPECT_EQ(MachineIdentity::osVersion(release), expected) << release;
    EXPECT_TRUE(QRegularExpression(R"(^Linux \d+\.\d+\.\d+$)")
                    .match(MachineIdentity::osVersion())
                    .hasMatch());
    EXPECT_EQ(MachineIdentity::osVersionLong("Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64"),
              "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)");
    // Without a distribution name the text falls back to plain "Linux".
    EXPECT_EQ(MachineIdentity::osVersionLong("", "6.1.0"), "Linux (kernel 6.1.0)");
}

TEST(MachineIdentity, ArchitectureModelAndMemory) {
    const std::tuple<const char*, const char*, const char*> arch[] = {
        {"aarch64", "arm64", "ARM64"},
        {"arm64", "arm64", "ARM64"},
        {"x86_64", "x86_64", "x86-64"},
    };
    for (const auto& [machine, name, hint] : arch) {
        EXPECT_EQ(MachineIdentity::archName(machine), name);
        EXPECT_EQ(MachineIdentity::archHint(machine), hint);
    }
    // The text ends at the first NUL and is trimmed; if nothing is left the model is "unknown".
    // The explicit length 35 (30 characters, the NUL, "junk") is needed because QByteArray would
    // otherwise stop at the NUL itself.
    const std::pair<QByteArray, const char*> models[] = {
        {QByteArray("Standard PC (Q35 + ICH9, 2009)\n"), "Standard PC (Q35 + ICH9, 2009)"},
        {QByteArray("Raspberry Pi 4 Model B Rev 1.4\0junk", 35), "Raspberry Pi 4 Model B Rev 1.4"},
        {QByteArray(" \n"), "unknown"},
        {QByteArray("\0", 1), "unknown"},
        {QByteArray(), "unknown"},
    };
    for (const auto& [raw, expected] : models)
        EXPECT_EQ(MachineIdentity::hardwareModel(raw), expected);
    EXPECT_FALSE(MachineIdentity::hardwareModel().isEmpty());

    // Whole GiB, rounded down but at least 1: 16 GiB less 100 MiB gives 15, while 512 MiB and 0
    // both give 1.
    const std::pair<quint64, qint64> memory[] = {
        {512ULL << 20, 1}, {0, 1}, {8ULL << 30, 8}, {(16ULL << 30) - (100ULL << 20), 15}};
    for (const auto& [bytes, gib] : memory)
        EXPECT_EQ(MachineIdentity::memoryGiB(bytes), gib) << bytes;
    EXPECT_GE(MachineIdentity::memoryGiB(), 1);
}

TEST(MachineIdentity, AppVersionFromInfoPlistOrUnknown) {
    QTemporaryDir dir;
    const QString app = dir.filePath("Quorvane.app");
    QDir().mkpath(app + "/Contents");
    qv::Bundle::setBundlePathForTesting(app);
    // The version must be a string element; an integer value counts as no version, just like an
    // absent key.
    const std::pair<QByteArray, const char*> cases[] = {
        {"<plist><dict><key>CFBundleShortVersionString</key><string>2.3.4</string></dict></plist>",
         "2.3.4"},
        {"<plist><dict><key>CFBundleShortVersionString</key><integer>2</integer></dict></plist>",
         "unknown"},
        {"<plist><dict><key>CFBundleIdentifier</key><string>ai.quorvane.app</string></dict></"
         "plist>",
         "unknown"},
    };
    for (const auto& [plist, expected] : cases) {
        // The path stays the same while the content changes, so an answer cached from the first
        // round would fail the second.
        qvtest::writeFile(app + "/Contents/Info.plist", plist);
        EXPECT_EQ(MachineIdentity::appVersion(), expected) << plist.toStdString();
    }
    QFile::remove(app + "/Contents/Info.plist");
    EXPECT_EQ(MachineIdentity::appVersion(), "unknown");
    // The temporary folder goes away with this test, so the path must not stay on it for tests
    // that run later in the process.
    qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
}

// The id sent is derived from the machine id, never the machine id itself. The expected
// values were computed apart from this code (HMAC-SHA256 keyed with the machine id over the
// application's id, then the version 4 and variant bits), and agree with the system's own
// tool for application-specific machine ids.
TEST(MachineIdentity, TheMachineIsNamedByAnIdOfThisApplicationOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"0123456789abcdef0123456789abcdef", "DED126F3-85B1-43C6-8BF8-8188C1BF837A"},
        {"ffffffffffffffffffffffffffffffff", "76662C8A-5759-4073-86FC-22B148F3F897"},
        {"4f1c9a0e2b7d4c3e8a5f6b1d2c3e4f50", "6CFCBAD8-F3CC-420C-8CA0-1F1256AC2B54"},
    };
    for (const auto& [machineId, expected] : cases)
        EXPECT_EQ(MachineIdentity::appSpecificId(QByteArray::fromHex(machineId)), expected)
            << machineId;

    const QByteArray machineId = qv::MachineInfo::machineId();
    // The skip leaves the test here, after the table above has already been checked.
    if (machineId.isEmpty())
        GTEST_SKIP() << "this machine has no machine id";
    const QString sent = MachineIdentity::readPlatformUUID();
    EXPECT_EQ(sent, MachineIdentity::appSpecificId(machineId));
    // Brought to the form of the sent id, capitals without dashes; otherwise the two would differ
    // by format alone and the check would prove nothing.
    const QString raw = QString::fromLatin1(machineId.toHex()).toUpper();
    EXPECT_NE(QString(sent).remove('-'), raw);
    // Eight digits fill the first group of a UUID, so no dash could hide a copied beginning.
    EXPECT_FALSE(sent.contains(raw.left(8)));
}

TEST(MachineIdentity, EachComponentKeepsOneIdentifierAndItsOwnSession) {
    const QString id = MachineIdentity::readPlatformUUID();
    EXPECT_TRUE(kUUID.match(id).hasMatch()) << id.toStdString();
    EXPECT_TRUE(kUUID.match(MachineIdentity::randomUUID()).hasMatch());
    EXPECT_NE(MachineIdentity::randomUUID(), MachineIdentity::randomUUID());

    const auto reporter = qv::ErrorReporter::create({});
    qv::EventTracker tracker({});
    // Asked twice because a randomly drawn id must be kept after the first call, not drawn again.
    EXPECT_EQ(reporter->deviceId(), reporter->deviceId());
    EXPECT_EQ(tracker.deviceId(), tracker.deviceId());
    EXPECT_EQ(tracker.hardwareModel(), tracker.hardwareModel());
    EXPECT_TRUE(kUUID.match(reporter->sessionId).hasMatch());
    EXPECT_NE(reporter->sessionId, tracker.sessionId);
    // With a machine id both components carry it; without one each draws its own.
    if (QFileInfo::exists("/etc/machine-id")) {
        EXPECT_EQ(reporter->deviceId(), tracker.deviceId());
    }
}
