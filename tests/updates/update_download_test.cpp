/*
 * Tests the parts an update goes through before it is installed. fetchVerified() downloads an
 * offer and checks its digest and size bounds, Sha256 computes digests piece by piece,
 * PrivateWorkDir gives a folder that vanishes with its object, and ArchiveUnpacker checks an
 * archive's entries and then unpacks it. Downloading and unpacking both return an optional failure
 * text, so an empty result means success. Most cases sit in tables whose `what` text names the
 * failing row, and check both the text and what is left on disk.
 */
#include "archive_fixture.h"
#include "support/temp_home.h"
#include "updates/ArchiveUnpacker.h"
#include "updates/Sha256.h"
#include "updates/UpdateDownload.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {
namespace {

class UpdateDownloadTest : public qvtest::ArchiveFixture {
protected:
    // Tests call this repeatedly and expect one path with its contents kept, so scratch() has to
    // return the same folder for the same name within a test.
    QString dest() { return scratch("dl") + "/archive"; }
};

TEST_F(UpdateDownloadTest, DownloadsWithProgressAndVerifies) {
    const QByteArray bytes(3 * 1024 * 1024, 'x');
    const VersionInfo offer = publish("a.bin", bytes);
    std::vector<double> fractions;
    const auto failure = UpdateDownload::fetchVerified(
        offer, dest(), [&](double fraction) { fractions.push_back(fraction); });
    // An empty optional is success; the text is read only when this assertion fails.
    ASSERT_FALSE(failure) << *failure;
    EXPECT_EQ(qvtest::readFile(dest()), bytes);
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    // Equal neighbours count as sorted, so progress may repeat a value but never go back, and its
    // last report must be 1.0.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
}

TEST_F(UpdateDownloadTest, EveryBadDownloadFailsAndKeepsTheEarlierFile) {
    const QByteArray bytes("the real archive");
    const VersionInfo good = publish("a.bin", bytes);
    // A prefix of the real archive, served as a complete answer. The transfer itself ends well, so
    // only the digest can show that something is missing.
    service().publishObject("downloads/short.bin", "the real");
    struct Case {
        const char* what;
        VersionInfo offer;
        QString expected;
    };
    VersionInfo wrongDigest = good;
    wrongDigest.sha256 = QString(64, '0');
    VersionInfo noDigest = good;
    // A manifest without a digest must fail the check, not skip it.
    noDigest.sha256.clear();
    VersionInfo trailingBlank = good;
    // The digest is compared as it stands, without trimming: 65 characters never match 64.
    trailingBlank.sha256 += " ";
    VersionInfo missing = good;
    missing.downloadUrl.replace("a.bin", "none.bin");
    VersionInfo truncated = good;
    truncated.downloadUrl.replace("a.bin", "short.bin");
    VersionInfo remoteHttp = good;
    // Refused for the address itself, which is why the expected text is the invalid URL one and
    // not a download failure.
    remoteHttp.downloadUrl = "http://example.com/a.bin";
    VersionInfo notAUrl = good;
    notAUrl.downloadUrl = "::";
    const Case cases[] = {
        {"wrong digest", wrongDigest, UpdateDownload::checksumFailedText},
        {"no digest", noDigest, UpdateDownload::checksumFailedText},
        {"digest with a blank", trailingBlank, UpdateDownload::checksumFailedText},
        {"404", missing, UpdateDownload::downloadFailedPrefix + "HTTP 404"},
        {"truncated", truncated, UpdateDownload::checksumFailedText},
        {"http to another host", remoteHttp, UpdateDownload::invalidUrlText},
        {"not a URL", notAUrl, UpdateDownload::invalidUrlText},
    };
    // A file from before stands at the destination, and each failed download must leave it there.
    // New bytes therefore may not replace it until their digest has matched.
    qvtest::writeFile(dest(), "earlier");
    for (const Case& c : cases) {
        EXPECT_EQ(UpdateDownload::fetchVerified(c.offer, dest(), {}), c.expected) << c.what;
        EXPECT_EQ(qvtest::readFile(dest()), "earlier") << c.what;
        EXPECT_FALSE(QFileInfo::exists(dest() + ".part")) << c.what;
    }
    VersionInfo upper = good;
    // Upper-case hex digits name the same digest, so this must pass. It also shows that a good
    // download does replace the "earlier" file that the failures left.
    upper.sha256 = upper.sha256.toUpper();
    EXPECT_FALSE(UpdateDownload::fetchVerified(upper, dest(), {}));
    EXPECT_EQ(qvtest::readFile(dest()), bytes);
}

TEST_F(UpdateDownloadTest, ErrorStatusWithABodyThatMatchesIsStillRefused) {
    const QByteArray body = R"({"error":"gone"})";
    service().script("/downloads/gone.bin", {.status = 500, .body = body.toStdString()});
    VersionInfo offer;
    offer.version = "1";
    offer.downloadUrl = QString::fromStdString(service().objectURL("downloads/gone.bin"));
    // The digest is that of the error body, so the checksum would match; only looking at the HTTP
    // status refuses this answer.
    offer.sha256 = sha256(body);
    EXPECT_EQ(UpdateDownload::fetchVerified(offer, dest(), {}),
              UpdateDownload::downloadFailedPrefix + "HTTP 500");
}

// A server that never ends its body, or sends more than the manifest gives, is cut off at the
// bound while it streams; nothing of it stays, and the text says which bound stopped it.
TEST_F(UpdateDownloadTest, ADownloadStopsAtTheManifestsSizeOrTheFixedBound) {
    constexpr qint64 mib = 1024 * 1024;
    // Served as an object store serves archives: as they are. A text type would have the
    // stand-in compress the stream, which holds its first bytes back while it compresses
    // gigabytes of repeated text, longer than the client waits on a loaded machine.
    const std::string kArchiveType = "application/octet-stream";
    qvservice::StreamedBody endless;
    endless.head = "\x1f\x8b"; // a chunked body's pieces are never empty
    endless.piece = std::string(64 * 1024, 'e');
    // This counts pieces, not bytes: with 64 KiB each it comes to 2^56 bytes, so no client can
    // reach the end.
    endless.count = std::uint64_t(1) << 40; // far beyond any disk
    qvservice::StreamedBody announced = endless;
    announced.count = 64; // 4 MiB, with its length announced
    // With a length announced, the client can know the size before the body comes; without one it
    // has to count what arrives. Both ways must end in the same text.
    announced.announceLength = true;
    service().script("/downloads/endless.bin", {.stream = endless, .contentType = kArchiveType});
    service().script("/downloads/announced.bin",
                     {.stream = announced, .contentType = kArchiveType});
    const auto offerFor = [&](const char* name, std::optional<qint64> size) {
        VersionInfo offer;
        offer.version = "2.0.0";
        offer.downloadUrl = QString::fromStdString(service().objectURL(name));
        // No body here is meant to match this digest. The expected texts speak of size, so the
        // bound has to stop the download before the digest is judged.
        offer.sha256 = QString(64, 'a');
        offer.size = size;
        return offer;
    };
    struct Case {
        const char* what;
        VersionInfo offer;
        qint64 fixedBound;
        QString failure;
    };
    // A size in the manifest is the bound when it is the smaller one: 1 MiB stops the stream
    // although maxDownloadBytes is the fixed bound. Without a size, the fixed bound of 2 MiB does
    // it. In the last row the manifest's own 3 MiB exceeds the 2 MiB limit, and the text blames
    // the manifest, not the bytes received.
    const Case cases[] = {
        {"endless, the manifest gives 1 MiB", offerFor("downloads/endless.bin", mib),
         UpdateDownload::maxDownloadBytes, UpdateDownload::pastManifestSizeText(mib)},
        {"endless, no size in the manifest", offerFor("downloads/endless.bin", std::nullopt),
         2 * mib, UpdateDownload::pastFixedBoundText(2 * mib)},
        {"4 MiB announced, the manifest gives 1 MiB", offerFor("downloads/announced.bin", mib),
         UpdateDownload::maxDownloadBytes, UpdateDownload::pastManifestSizeText(mib)},
        {"4 MiB announced past the fixed bound", offerFor("downloads/announced.bin", std::nullopt),
         2 * mib, UpdateDownload::pastFixedBoundText(2 * mib)},
        {"the manifest gives more than the fixed bound", offerFor("downloads/endless.bin", 3 * mib),
         2 * mib,
         UpdateDownload::downloadFailedPrefix + "the version manifest gives a size of " +
             QString::number(3 * mib) + " bytes, more than the limit of 2.0 MiB"},
    };
    for (const Case& c : cases) {
        // The service's counter runs on across the cases, so each one is judged by the difference.
        const std::uint64_t before = service().streamedBytes();
        EXPECT_EQ(UpdateDownload::fetchVerified(c.offer, dest(), {}, c.fixedBound), c.failure)
            << c.what;
        // Nothing has been put at the destination before, so no file may be there after a refusal.
        // The download that passes has to come after this loop, as it leaves its file at the same
        // path.
        EXPECT_FALSE(QFileInfo::exists(dest())) << c.what;
        EXPECT_FALSE(QFileInfo::exists(dest() + ".part")) << c.what;
        // Stopped while it streamed, not at its end (a tebibyte away). What the service counts
        // as handed out also holds what the kernel's buffers and the network thread took in
        // before the abort reached them, which grows with the machine's load; the file itself
        // never gets a chunk past the bound.
        EXPECT_LT(service().streamedBytes() - before, std::uint64_t(256 * mib)) << c.what;
    }
    // Within the size it gives, a download passes.
    const QByteArray bytes(mib, 'x');
    VersionInfo exact = publish("exact.bin", bytes);
    // The size equals the body to the byte, which shows that the bound is inclusive.
    exact.size = bytes.size();
    EXPECT_EQ(UpdateDownload::fetchVerified(exact, dest(), {}), std::nullopt);
}

TEST(PrivateWorkDirTest, IsPrivateUnguessableAndRemoved) {
    // Kept outside the block, as the path is needed once both objects are gone.
    QString first;
    {
        const PrivateWorkDir a;
        const PrivateWorkDir b;
        ASSERT_TRUE(a.isValid());
        first = a.path();
        // Both folders exist at the same time, so a fixed name would clash here.
        EXPECT_NE(a.path(), b.path());
        struct stat info {};
        // lstat looks at the entry itself; with stat, a link to a private folder would pass too.
        ASSERT_EQ(::lstat(QFile::encodeName(a.path()).constData(), &info), 0);
        // The mask drops the file type bits. 0700 leaves every right to the owner and none to
        // group or others.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        // A file inside a subfolder makes the removal recursive; deleting only an empty folder
        // would fail the check after the block.
        qvtest::writeFile(a.filePath("x/y"), "z");
    }
    EXPECT_FALSE(QFileInfo::exists(first));
}

TEST(Sha256Test, MatchesThePortableDigestForAnyChunking) {
    // SHA-256 works on blocks of 64 bytes. 3 MiB is a multiple of 64, so the extra 17 bytes leave
    // a partial last block to be padded.
    QByteArray large(3 * 1024 * 1024 + 17, '\0');
    // The product alone repeats every 256 bytes; the shifted index changes every 128 and breaks
    // that up, so neighbouring blocks differ and a block hashed twice or left out changes the
    // digest.
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = char((i * 131) ^ (i >> 7));
    struct Case {
        const char* what;
        QByteArray data;
        qsizetype chunk;
    };
    // The chunk of 65,521 bytes is 1023 blocks and 49 bytes, so each call leaves the next one to
    // start inside a block. The large data then takes 48 such chunks and a last one of 737 bytes.
    const Case cases[] = {
        {"empty", {}, 1},
        {"abc", "abc", 1},
        {"large, uneven chunks", large, 65'521},
        {"large, one chunk", large, large.size()},
    };
    for (const Case& c : cases) {
        Sha256 hash;
        // Empty data never enters the loop, so hexResult() must also work when addData() was not
        // called. std::min cuts the last chunk to what is left.
        for (qsizetype at = 0; at < c.data.size(); at += c.chunk)
            hash.addData(QByteArrayView(c.data).sliced(at, std::min(c.chunk, c.data.size() - at)));
        EXPECT_EQ(hash.hexResult(),
                  QCryptographicHash::hash(c.data, QCryptographicHash::Sha256).toHex())
            << c.what;
    }
    // A digest written out in full, so that the test does not rest on agreement with Qt's hash
    // alone.
    Sha256 abc;
    abc.addData("abc");
    EXPECT_EQ(abc.hexResult(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class ArchiveUnpackerTest : public qvtest::ArchiveFixture {};

TEST_F(ArchiveUnpackerTest, UnpacksAPlainTreeWithInnerLinks) {
    const QString src = scratch("src");
    qvtest::writeFile(src + "/pkg/a.txt", "a");
    QFile::link("a.txt", src + "/pkg/link");
    // Read from pkg, ".." is the top of the archive and the target is pkg itself. A link may climb
    // as long as it stays inside.
    QFile::link("../pkg", src + "/pkg/up");
    const QString archive = scratch("arc") + "/a.tar.gz";
    qvtest::writeFile(archive, tarGz(src));
    const QString target = scratch("out");
    EXPECT_FALSE(ArchiveUnpacker::unpack(ArchiveUnpacker::Format::tarGz, archive, target));
    // Reading through the link shows that it was unpacked with a target that resolves in the new
    // place.
    EXPECT_EQ(qvtest::readFile(target + "/pkg/link"), "a");
}

TEST(ArchiveNames, AnyDotDotPartOrAbsoluteNameIsHostile) {
    // The rule looks at parts and does not work out where a name leads: "a/.." only comes back to
    // the top folder and is refused all the same. Backslashes separate parts just as slashes do.
    for (const char* name : {"../evil", "a/../../evil", "a/b/../../../evil", "a/..", "..",
                             "Quorvane.app/../../evil", "..\\..\\evil", "a\\..\\..\\evil"}) {
        // A good name comes first, so the search must go on past it and report the entry that
        // breaks the rule.
        const auto refusal = ArchiveUnpacker::hostileName({"ok/file", name});
        ASSERT_TRUE(refusal) << name;
        EXPECT_EQ(refusal->name, name);
        EXPECT_TRUE(refusal->rule.contains("\"..\"")) << name;
    }
    for (const char* name : {"/etc/passwd", "\\evil"})
        EXPECT_EQ(ArchiveUnpacker::hostileName({name}),
                  (ArchiveUnpacker::Refusal{name, "its name is absolute"}));
    // Only a part that is exactly ".." counts. Dots within a longer part, three dots, a single "."
    // and a trailing slash are ordinary names.
    EXPECT_FALSE(ArchiveUnpacker::hostileName(
        {"a..b/c", "..a/b", "a/.../b", "a/b../c", "a/./b", "dir/", "node_modules/.bin/x"}));
}

// The refusals the tools only give as an exit status name the entry and the rule it broke, and
// nothing is written outside the target.
TEST_F(ArchiveUnpackerTest, HostileArchivesSayWhichEntryAndWhichRule) {
    const QString outside = scratch("outside");
    const QString arc = scratch("arc");
    const auto throughLink = ArchiveUnpacker::Refusal{
        "lnk/evil", "it would be written through the link \"lnk\", which may lead anywhere"};
    // A link to a folder outside, then a file through it.
    const QString linked = scratch("through");
    // One folder cannot hold both a link "lnk" and a folder "lnk". The file is therefore packed
    // under "lnq" and renamed in the finished archive or while tar writes it.
    QFile::link(outside, linked + "/lnk");
    qvtest::writeFile(linked + "/lnq/evil", "evil");
    const QString linkTar = arc + "/through.tar.gz";
    qvtest::writeFile(linkTar, tarGz(linked, {"--transform", "s,^lnq/evil$,lnk/evil,"}));
    const QString linkZip = arc + "/through.zip";
    // The old and new names have the same length, 8 bytes, so the replacement in the raw zip
    // leaves its offsets and name lengths valid. The 10-byte names of the backslash case below
    // follow the same rule.
    qvtest::writeFile(linkZip, zip(linked).replace("lnq/evil", "lnk/evil"));
    // A name unzip reads with "\" as its separator.
    const QString backslashed = scratch("backslash");
    qvtest::writeFile(backslashed + "/aa/bb/evil", "evil");
    const QString backslashZip = arc + "/backslash.zip";
    qvtest::writeFile(backslashZip, zip(backslashed).replace("aa/bb/evil", "..\\..\\evil"));

    struct Case {
        const char* what;
        ArchiveUnpacker::Format format;
        QString archive;
        ArchiveUnpacker::Refusal refusal;
    };
    const Case cases[] = {
        {"tar, a file through a link", ArchiveUnpacker::Format::tarGz, linkTar, throughLink},
        {"zip, a file through a link", ArchiveUnpacker::Format::zip, linkZip, throughLink},
        {"zip, ..\\..\\",
         ArchiveUnpacker::Format::zip,
         backslashZip,
         {"..\\..\\evil", "its name holds a \"..\" part, which leads out of the folder"}},
    };
    for (const Case& c : cases) {
        const QString target = scratch(QString("hostile/") + c.what) + "/t";
        QDir().mkpath(target);
        EXPECT_EQ(ArchiveUnpacker::unpack(c.format, c.archive, target), c.refusal.text()) << c.what;
        // These names hold no line end, so the text carries them unchanged; a name with one is
        // shown with an escape.
        EXPECT_TRUE(c.refusal.text().contains(c.refusal.name) &&
                    c.refusal.text().contains(c.refusal.rule));
        // The link leads to this real folder, so a file written through it would turn up here.
        EXPECT_TRUE(QDir(outside).isEmpty()) << c.what;
        EXPECT_FALSE(QFileInfo::exists(QFileInfo(target).path() + "/evil")) << c.what;
    }
}

// Hard links tar refuses only with its exit status: each is named with its rule before
// anything is unpacked, and names read as the archive holds them, not as tar quotes them.
TEST_F(ArchiveUnpackerTest, HostileHardLinksSayWhichEntryAndWhichRule) {
    using Entry = TarEntry;
    // The fields are the tar type flag, the name, the link target and the contents. Flag '0' is a
    // plain file, '1' a hard link and '2' a symbolic link.
    const Entry file{'0', "pkg/a", {}, "a"};
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        ArchiveUnpacker::Refusal refusal;
    };
    // In the third row the target starts with "./", which must not hide that its next part is the
    // link "l" listed before it. The fourth row is read again by its index below the loop, so new
    // rows belong after it.
    const Case cases[] = {
        {"absolute target",
         {file, {'1', "pkg/h", "/etc/hostname", {}}},
         {"pkg/h", "it is a hard link to the absolute path \"/etc/hostname\""}},
        {"\"..\" target",
         {file, {'1', "pkg/h", "pkg/../../etc/hostname", {}}},
         {"pkg/h", "it is a hard link to \"pkg/../../etc/hostname\", whose \"..\" part leads "
                   "out of the folder"}},
        {"through a link",
         {file, {'2', "l", "/etc", {}}, {'1', "pkg/h", "./l/hostname", {}}},
         {"pkg/h", "it is a hard link to \"./l/hostname\" through the link \"l\", which may lead "
                   "anywhere"}},
        {"a backslash and a line end in the names",
         {file, {'1', "pkg/back\\slash\nx", "/etc/host\\name", {}}},
         {"pkg/back\\slash\nx", "it is a hard link to the absolute path \"/etc/host\\name\""}},
        {"a dot-dot name shown as written",
         {{'0', "..\\x/../../evil", {}, "x"}},
         {"..\\x/../../evil", "its name holds a \"..\" part, which leads out of the folder"}},
    };
    for (const Case& c : cases) {
        // The description also serves as file and folder name, so it must not hold a slash.
        const QString archive = scratch("arc") + "/" + c.what + ".tar.gz";
        qvtest::writeFile(archive, rawTarGz(c.entries));
        const QString target = scratch(QString("hard/") + c.what);
        EXPECT_EQ(ArchiveUnpacker::unpack(ArchiveUnpacker::Format::tarGz, archive, target),
                  c.refusal.text())
            << c.what;
        // The System filter makes dangling links and special files count as well; without it, a
        // folder holding only such a link would pass as empty.
        EXPECT_TRUE(QDir(target).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System |
                                         QDir::NoDotAndDotDot))
            << c.what << ": refused before unpacking";
    }
    // The line end shows as its escape, the backslashes single.
    EXPECT_EQ(cases[3].refusal.text(),
              "解压失败：archive entry \"pkg/back\\slash\\nx\" refused: it is a hard link to the "
              "absolute path \"/etc/host\\name\"");

    // A hard link within the archive, to an earlier entry, unpacks.
    const QString fine = scratch("arc") + "/fine.tar.gz";
    // The target is named from the top of the archive, not from the link's own folder, and "pkg/a"
    // comes first so that it exists when the link is made.
    qvtest::writeFile(fine, rawTarGz({file, {'1', "pkg/also", "pkg/a", {}}}));
    const QString target = scratch("hard/fine");
    EXPECT_EQ(ArchiveUnpacker::unpack(ArchiveUnpacker::Format::tarGz, fine, target), std::nullopt);
    EXPECT_EQ(qvtest::readFile(target + "/pkg/also"), "a");
}

TEST_F(ArchiveUnpackerTest, AnArchiveIsBoundedByWhatItListsAndByWhatItUnpacksTo) {
    constexpr qint64 mib = 1024 * 1024;
    const QString arc = scratch("arc");
    const auto target = [this](const char* name) { return scratch(QString("bounded/") + name); };
    const auto isEmpty = [](const QString& dir) {
        return QDir(dir).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot |
                                 QDir::System);
    };
    // 64 MiB of zeros in a few kilobytes of archive.
    const QString zeros = scratch("zeros");
    writeHole(zeros + "/pkg/zeros", 64 * mib);
    const QString sparseTar = arc + "/zeros.tar.gz";
    qvtest::writeFile(sparseTar, tarGz(zeros, {"--sparse"}));
    const QString honestZip = arc + "/zeros.zip";
    qvtest::writeFile(honestZip, zip(zeros));
    // The zip file itself is under 1 MiB, so its own size cannot be what trips the 16 MiB bound.
    ASSERT_LT(QFileInfo(honestZip).size(), mib);

    // The text gives the bound, here 16777216 bytes, and not the size the archive would have
    // reached.
    const QString refused =
        "解压失败：the archive unpacks to more than " + QString::number(16 * mib) + " bytes";
    const QString tarTarget = target("tar");
    EXPECT_EQ(
        ArchiveUnpacker::unpack(ArchiveUnpacker::Format::tarGz, sparseTar, tarTarget, 16 * mib),
        refused);
    EXPECT_TRUE(isEmpty(tarTarget)) << "refused before unpacking";
    const QString zipTarget = target("zip");
    EXPECT_EQ(ArchiveUnpacker::unpack(ArchiveUnpacker::Format::zip, honestZip, zipTarget, 16 * mib),
              refused);
    EXPECT_TRUE(isEmpty(zipTarget)) << "refused before unpacking";

    // Within the bound, the same archives unpack.
    const QString fits = target("fits");
    EXPECT_FALSE(
        ArchiveUnpacker::unpack(ArchiveUnpacker::Format::tarGz, sparseTar, fits, 128 * mib));
    // The full length comes back, although the archive stores a hole instead of the zeros.
    EXPECT_EQ(QFileInfo(fits + "/pkg/zeros").size(), 64 * mib);

    // A file with many names is counted once, as it takes its room once.
    const QString linked = scratch("linked");
    qvtest::writeFile(linked + "/pkg/one", QByteArray(mib, 'x'));
    // With the first name this makes 21 names for one file of 1 MiB. Counted by name it would be
    // 21 MiB and break the 4 MiB bound below; counted once, it fits.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(::link(QFile::encodeName(linked + "/pkg/one").constData(),
                         QFile::encodeName(linked + QString("/pkg/also%1").arg(i)).constData()),
                  0);
    const QString linkedTar = arc + "/linked.tar.gz";
    qvtest::writeFile(linkedTar, tarGz(linked));
    const QString linkedTarget = target("linked");
    EXPECT_FALSE(
        ArchiveUnpacker::unpack(ArchiveUnpacker::Format::tarGz, linkedTar, linkedTarget, 4 * mib));
    EXPECT_EQ(qvtest::readFile(linkedTarget + "/pkg/also7"), QByteArray(mib, 'x'));

    // A zip that lists one byte and inflates to 256 MiB is stopped while it grows.
    const QString big = scratch("big");
    writeHole(big + "/Quorvane.app/zeros", 256 * mib);
    const QString lyingZip = arc + "/lying.zip";
    // With a claimed size of 1 the check of the listing passes the 8 MiB bound, so only watching
    // the folder while it fills can stop this archive. That is why the expected text differs from
    // `refused`.
    qvtest::writeFile(lyingZip, withClaimedSizes(zip(big), 1));
    const QString lyingTarget = target("lying");
    EXPECT_EQ(ArchiveUnpacker::unpack(ArchiveUnpacker::Format::zip, lyingZip, lyingTarget, 8 * mib),
              "解压失败：the archive grew past " + QString::number(8 * mib) +
                  " bytes while unpacking; stopped");
    // The refusals above come before anything is written. Here unpacking has begun, so the empty
    // folder shows that it was cleared afterwards.
    EXPECT_TRUE(isEmpty(lyingTarget)) << "what it wrote is removed";
}

TEST_F(ArchiveUnpackerTest, RefusesHostileArchives) {
    struct Case {
        const char* what;
        std::function<void(const QString& src)> build;
        QStringList tarOptions;
    };
    const Case cases[] = {
        {"link to an absolute path",
         [](const QString& src) { QFile::link("/etc/passwd", src + "/p"); },
         {}},
        {"link climbing out",
         [](const QString& src) {
             QDir().mkpath(src + "/d");
             // Read from "d", the first ".." reaches the top of the archive and the other two
             // leave it.
             QFile::link("../../../etc", src + "/d/up");
         },
         {}},
        {"link out through another link",
         [](const QString& src) {
             QDir().mkpath(src + "/d/e");
             QFile::link("d/e", src + "/deep");
             // deep/.. climbs from d/e, not from the link: d, then the root, then out.
             QFile::link("deep/../../..", src + "/out");
         },
         {}},
        {"fifo",
         [](const QString& src) { ::mkfifo(QFile::encodeName(src + "/f").constData(), 0600); },
         {}},
        {"dot-dot name",
         [](const QString& src) { qvtest::writeFile(src + "/a/evil", "x"); },
         {"--transform", "s,^a/evil,../evil,"}},
        {"absolute name",
         [](const QString& src) { qvtest::writeFile(src + "/abs", "x"); },
         {"--transform", "s,^abs,/tmp/qv-abs-evil,", "-P"}},
    };
    int index = 0;
    for (const Case& c : cases) {
        const QString src = scratch(QString("hostile%1").arg(index));
        c.build(src);
        const QString archive = scratch("arc") + QString("/h%1.tar.gz").arg(index);
        // Without the System filter the list would leave out the fifo and links whose target does
        // not exist, and tar would never pack the entries under test.
        QStringList entries =
            QDir(src).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        QProcess tar;
        tar.setWorkingDirectory(src);
        // The case's options go before the entry names. In the last case -P keeps the leading
        // slash, which tar would otherwise strip from the stored name.
        tar.start("/usr/bin/tar", QStringList{"-czf", archive} + c.tarOptions + entries);
        ASSERT_TRUE(tar.waitForFinished(30000));
        const QString target = scratch(QString("target%1").arg(index));
        const auto failure =
            ArchiveUnpacker::unpack(ArchiveUnpacker::Format::tarGz, archive, target);
        // Any failure will do here, whichever check gives it; the exact texts are held by the
        // tests above.
        EXPECT_TRUE(failure) << c.what;
        ++index;
    }
    EXPECT_FALSE(QFileInfo::exists("/tmp/qv-abs-evil"));
}

} // namespace
} // namespace qv
