#include "platform/Log.h"
#include "platform/Redactor.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using qv::Redactor;

namespace {

const QString kApiKey = "sk-" + QString(48, 'a').replace(10, 5, "Q7zZ9");
const QString kMainToken = QString("0123456789abcdef").repeated(3);
const QString kGuardToken = QString("fedcba9876543210").repeated(3);

Redactor withSecrets() {
    return Redactor([] { return QStringList{kApiKey, kMainToken, kGuardToken, "short"}; });
}

} // namespace

TEST(Redactor, MasksSecretsAndPersonalData) {
    const QString hex48 = QString("9f").repeated(24);
    const QString bot = "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw-";
    const std::pair<QString, QString> cases[] = {
        // Hexadecimal runs of 32 and more, either case.
        {"token=" + hex48 + " end", "token=[REDACTED_HEX] end"},
        {"id " + hex48.toUpper(), "id [REDACTED_HEX]"},
        {"run " + QString("ab").repeated(60), "run [REDACTED_HEX]"},
        {"short " + QString("ab").repeated(15), "short " + QString("ab").repeated(15)},
        {"exactly " + QString("0123456789abcdef").repeated(2), "exactly [REDACTED_HEX]"},
        // Bearer and bot tokens.
        {"Authorization: Bearer " + hex48, "Authorization: [REDACTED_TOKEN]"},
        {"auth bearer sk-live_xyz", "auth [REDACTED_TOKEN]"},
        {"telegram " + bot + " set", "telegram [REDACTED_TOKEN] set"},
        {"bot 12345:" + QString("a-_Z9").repeated(7), "bot [REDACTED_TOKEN]"},
        {"GET https://api.example.org/bot" + bot + "/getMe",
         "GET https://api.example.org/bot[REDACTED_TOKEN]/getMe"},
        // Secrets known by value, whatever their shape.
        {"key " + kApiKey + " used", "key [REDACTED_KEY] used"},
        {"tok=" + kMainToken + "," + kGuardToken, "tok=[REDACTED_KEY],[REDACTED_KEY]"},
        {"a short word stays", "a short word stays"},
        // Query strings.
        {"GET /callback?apikey=abc&username=bob HTTP/1.1",
         "GET /callback?[REDACTED_QUERY] HTTP/1.1"},
        {"see http://127.0.0.1:8789/chat?session=main#top",
         "see http://127.0.0.1:8789/chat?[REDACTED_QUERY]#top"},
        {"why? because", "why? because"},
        // Phone numbers, e-mail addresses, home folders.
        {"call 13912345678 now", "call 138****8888 now"},
        {"call 12912345678 now", "call 12912345678 now"},
        {"mail alice.b+x@example.co.uk", "mail ***@***.***"},
        {"at /Users/alice/Library/x", "at /Users/***/Library/x"},
        {"ls '/Users/carol'; [/Users/carol]", "ls '/Users/***'; [/Users/***]"},
        {"/Users/ alone", "/Users/ alone"},
    };
    const Redactor redactor = withSecrets();
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(redactor.redact(input).value_or("<none>"), expected) << input.toStdString();
}

// International numbers: "+", then 8 to 15 digits with the separators people write.
TEST(Redactor, MasksInternationalPhoneNumbersButNotVersionsOrTimes) {
    const std::pair<QString, QString> cases[] = {
        {"msg=linked +4915112345678", "msg=linked [REDACTED_PHONE]"},
        {"from +15550001111.", "from [REDACTED_PHONE]."},
        {"allowFrom [\"+1 555 000 1111\"]", "allowFrom [\"[REDACTED_PHONE]\"]"},
        {"call +1 (555) 000-1111 now", "call [REDACTED_PHONE] now"},
        {"(+44 20.7946.0958)", "([REDACTED_PHONE])"},
        {"+86 139 1234 5678", "[REDACTED_PHONE]"},
        {"+8613912345678", "[REDACTED_PHONE]"},
        {"tel:+33612345678;x", "tel:[REDACTED_PHONE];x"},
        // Too short, too long, or no "+" of its own: stays.
        {"code +1234567", "code +1234567"},
        {"id +1234567890123456789", "id +1234567890123456789"},
        {"version 24.1.0.123456789", "version 24.1.0.123456789"},
        {"build 1.2.3+20240601123", "build 1.2.3+20240601123"},
        {"at 2025-06-01T10:00:00+08:00 (+0800 2025)", "at 2025-06-01T10:00:00+08:00 (+0800 2025)"},
        {"took 1200ms, 3+4 retries", "took 1200ms, 3+4 retries"},
    };
    const Redactor redactor;
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(redactor.redact(input).value_or("<none>"), expected) << input.toStdString();
}

// A phone number wherever it stands: glued to a letter or a digit, with or without its "+",
// after a label; the same in error reports and in the log. What only looks like one stays
// readable.
TEST(Redactor, MasksPhoneNumbersWhereverTheyStandInReportsAndTheLog) {
    const QString p = "[REDACTED_PHONE]";
    const QString cn = "138****8888";
    const std::pair<QString, QString> cases[] = {
        // "+" and the number, glued to what comes before or after.
        {"ab+8613812345678", "ab" + p},
        {"id+8613812345678", "id" + p},
        {"5+8613812345678", "5" + p},
        {"x+4915112345678y", "x" + p + "y"},
        // The mainland mobile form without its "+", alone or glued to letters.
        {"8613812345678", cn},
        {"tel:8613812345678", "tel:" + cn},
        {"x13812345678", "x" + cn},
        {"13812345678x ok", cn + "x ok"},
        {"0086 13812345678 and 008613812345678", "0086 " + cn + " and " + cn},
        {"call 138 1234 5678, or 159-1234-5678.", "call " + cn + ", or " + cn + "."},
        // Any number a label names.
        {"tel:4915112345678", "tel:" + p},
        {R"({"phone":"4915112345678"})", R"({"phone":")" + p + R"("})"},
        {"mobile = 0612 345 678", "mobile = " + p},
        {"phoneNumber=5550001111;", "phoneNumber=" + p + ";"},
        // A messenger's address goes whole.
        {"to 8613812345678@s.whatsapp.net", "to ***@***.***"},
        // Not a person's number: versions, times, zone offsets, ports, ids, counts.
        {"vantorix 24.1.0+12345678 / 1.2.3-rc.1+20240601123",
         "vantorix 24.1.0+12345678 / 1.2.3-rc.1+20240601123"},
        {"at 1734400000000 ms, 2025-06-01T10:00:00+08:00 (+0800)",
         "at 1734400000000 ms, 2025-06-01T10:00:00+08:00 (+0800)"},
        {"pid 4194304 port 8789 read 2147483648 bytes in 13812345678901 ns",
         "pid 4194304 port 8789 read 2147483648 bytes in 13812345678901 ns"},
        {"chat 5550001111 user 12912345678", "chat 5550001111 user 12912345678"},
        {"telemetry: 12345678, hotel:12345678", "telemetry: 12345678, hotel:12345678"},
        {"3+4 retries, +1234567", "3+4 retries, +1234567"},
    };
    const Redactor redactor;
    QStringList logged;
    qv::setLogObserver([&](const QString& line) { logged << line; });
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(redactor.redact(input).value_or("<none>"), expected) << input.toStdString();
        qv::logLine("T", input);
        EXPECT_EQ(logged.value(logged.size() - 1), "[T] " + expected) << input.toStdString();
    }
    qv::setLogObserver({});
}

// Home folders by value: the ones the redactor is given, wherever they stand as a path of
// their own, and nothing else; folders named "home" are no home.
TEST(Redactor, MasksHomeFoldersByValue) {
    QTemporaryDir dir;
    const QString real = dir.filePath("real");
    const QString link = dir.filePath("link");
    ASSERT_TRUE(QDir().mkpath(real + "/u"));
    ASSERT_TRUE(QFile::link(real, link));
    const Redactor redactor({}, [&] {
        return QStringList{"/srv/u", "/var/lib/u/home/", "/root", link + "/u", "/", "relative"};
    });
    const std::pair<QString, QString> cases[] = {
        {"at /srv/u/.vantorix-quorvane/logs", "at ~/.vantorix-quorvane/logs"},
        {"HOME=/srv/u PATH=/srv/u/bin:/usr/bin", "HOME=~ PATH=~/bin:/usr/bin"},
        {"open \"/var/lib/u/home/x y\" in /var/lib/u/home.", "open \"~/x y\" in ~."},
        {"file:///srv/u/a and (/root), cwd=/root/.x", "file://~/a and (~), cwd=~/.x"},
        // The folder the home's link leads to is the same home.
        {"real " + real + "/u/x, link " + link + "/u/x", "real ~/x, link ~/x"},
        // Other folders: longer names, paths that go on before, relative paths, other homes.
        {"/srv/user/x /srv/u.bak /srv/u-2 /mnt/srv/u/x srv/u/x",
         "/srv/user/x /srv/u.bak /srv/u-2 /mnt/srv/u/x srv/u/x"},
        {"/opt/app/home/settings/x /home/carol/x /srv/root/x /rooted",
         "/opt/app/home/settings/x /home/carol/x /srv/root/x /rooted"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(redactor.masked(input), expected) << input.toStdString();

    // By default: the home of the moment, as the log and the reports use it.
    const QString before = QDir::homePath();
    qvtest::TempHome home;
    ASSERT_NE(home.path(), before);
    EXPECT_EQ(Redactor().masked("a " + home.path() + "/x b " + before), "a ~/x b " + before);
    QStringList logged;
    qv::setLogObserver([&](const QString& line) { logged << line; });
    qv::logLine("T", "HOME=" + home.path());
    qv::setLogObserver({});
    EXPECT_EQ(logged, QStringList{"[T] HOME=~"});
}

TEST(Redactor, EmptyTextLengthAndCharacters) {
    const Redactor redactor;
    EXPECT_FALSE(redactor.redact(std::nullopt));
    EXPECT_FALSE(redactor.redact(QString()));
    EXPECT_EQ(redactor.redact(QString(2500, 'x'))->size(), 2000);
    // Characters, not code units: an emoji is one character of two units.
    const QString emoji = QString::fromUtf8("😀");
    EXPECT_EQ(*redactor.redact(emoji.repeated(2100)), emoji.repeated(2000));
    EXPECT_EQ(Redactor::leadingCharacters("e\u0301e\u0301e\u0301", 2), "e\u0301e\u0301");
    EXPECT_EQ(Redactor::leadingCharacters("abc", 10), "abc");
}

TEST(Redactor, EventScrubKeepsPersonalTextButNoSecret) {
    const Redactor redactor = withSecrets();
    EXPECT_EQ(redactor.scrubSecrets("13912345678"), "13912345678");
    EXPECT_EQ(redactor.scrubSecrets("download failed: https://cdn.example/x.tar.gz?sig=abc"),
              "download failed: https://cdn.example/x.tar.gz?[REDACTED_QUERY]");
    EXPECT_EQ(redactor.scrubSecrets("bad key " + kApiKey), "bad key [REDACTED_KEY]");
}

// A piece of a line: what touches a cut may be the rest of a secret too short for any
// pattern, so it goes; the rest of the piece is masked as any text.
TEST(Redactor, APieceLosesWhatTouchesItsCuts) {
    using Cut = Redactor::Cut;
    const QString p = "[REDACTED_PIECE]";
    struct Case {
        QString text;
        Cut cut;
        QString expected;
    };
    const Case cases[] = {
        {"9f3a0c21d7 unauthorized", {.start = true}, p + " unauthorized"},
        {"token=9f3a0c21d7", {.end = true}, p},
        {"key " + kApiKey.left(20), {.end = true}, "key " + p},
        {"s3cR+/t0kEn== tail", {.start = true}, p + " tail"},
        {"mail carol.smith@exa", {.end = true}, "mail " + p},
        {"ple.com sent", {.start = true}, p + " sent"},
        // A phone number's groups go with the run.
        {"call +1 (555) 000-11", {.end = true}, "call " + p},
        {"22 3344 5566) ok", {.start = true}, p + " ok"},
        // Both ends, and a piece that is one run all through.
        {"ab12 middle cd34", {.start = true, .end = true}, p + " middle " + p},
        {QString("ab12").repeated(10), {.start = true, .end = true}, p},
        // Whole secrets inside are masked as usual; a piece cut by no secret keeps its ends.
        {"end " + kMainToken + " 中文", {.end = true}, "end [REDACTED_KEY] 中文"},
        {"(quoted) ", {.start = true, .end = true}, "(quoted) "},
        {"whole line 13912345678", {}, "whole line 138****8888"},
    };
    const Redactor redactor = withSecrets();
    for (const Case& c : cases)
        EXPECT_EQ(redactor.maskedPiece(c.text, c.cut), c.expected)
            << c.text.toStdString() << " start " << c.cut.start << " end " << c.cut.end;
}
