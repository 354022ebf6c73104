/*
 * Tests the way from a strings file to a displayed text: parsing a table, choosing a language from
 * the environment or a stored choice, looking a key up and filling its placeholders. The parser
 * cases mostly run on bytes in memory, while the lookup cases write small tables into a fixture
 * bundle and point the process at it. Locale variables, user defaults and the bundle path are
 * shared by the whole process, so LocaleEnv and the L10nTest fixture put them in a known state for
 * the tests that use them. The last group reads the tables and sources under QV_SOURCE_DIR and
 * checks them against each other.
 */
#include "app/L10n.h"
#include "app/StringsFile.h"
#include "platform/Bundle.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/temp_home.h"

#include <QDir>
#include <QDirIterator>
#include <QObject>
#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <vector>

using qv::L10n;
using qv::StringsFile;
using qv::StringsTable;

namespace {

std::string str(const QString& s) {
    return s.toStdString();
}

// ---------------------------------------------------------------------------------------------
// Strings-file reader

TEST(StringsFileTest, ReadsEntriesAroundCommentsAndBareWords) {
    // Both comment styles hold text shaped like an entry, and one value holds comment marks inside
    // its quotes. A reader that stripped comments before it looked at quotes would cut the
    // "slashes" value at its first "//".
    const QByteArray data = R"(/* header comment
   spanning "lines" = "not an entry"; */
"menu.login" = "Sign In";   // trailing comment
// "commented.out" = "x";
"a.b"="tight";
bare_key = bare.value-1;
"dup" = "first";
"dup" = "second";
"slashes" = "http://example/a//b /* kept */";
"empty" = "";
)";
    QString error;
    const std::optional<StringsTable> table = StringsFile::parse(data, &error);
    ASSERT_TRUE(table) << str(error);
    // The whole table is compared, so an entry wrongly taken from a comment ("lines",
    // "commented.out") fails the test as surely as a missing one. Of the two "dup" entries the
    // later one wins.
    const StringsTable expected{{"menu.login", "Sign In"},
                                {"a.b", "tight"},
                                {"bare_key", "bare.value-1"},
                                {"dup", "second"},
                                {"slashes", "http://example/a//b /* kept */"},
                                {"empty", ""}};
    EXPECT_EQ(*table, expected);
}

TEST(StringsFileTest, DecodesEscapes) {
    struct Case {
        const char* quoted; // the text between the quotes, as written in the file
        QString expected;
    };
    const Case cases[] = {
        {R"(say \"hi\")", QStringLiteral("say \"hi\"")},
        {R"(back\\slash)", QStringLiteral("back\\slash")},
        {R"(a\nb\tc\rd)", QStringLiteral("a\nb\tc\rd")},
        {R"(\u4F60\U597d)", QStringLiteral("你好")},
        {R"(\UD83D\uDE00)", QString::fromUtf8("\xF0\x9F\x98\x80")}, // surrogate pair
        {R"(\q\')", QStringLiteral("q'")},                          // unknown escapes keep the char
        {"raw 中文 %@", QStringLiteral("raw 中文 %@")},
    };
    for (const Case& c : cases) {
        // Each case becomes a file with the single entry k; for \q\' the parser is given "k" =
        // "\q\'"; and must return q'.
        const QByteArray data = QByteArray("\"k\" = \"") + c.quoted + "\";";
        QString error;
        const auto table = StringsFile::parse(data, &error);
        ASSERT_TRUE(table) << c.quoted << ": " << str(error);
        EXPECT_EQ(table->value("k"), c.expected) << c.quoted;
    }
}

// One bad entry discards the good ones before it too: "a" = "1"; followed by an unfinished "b"
// gives no table at all, not a table holding only a.
TEST(StringsFileTest, RejectsMalformedTableAsAWhole) {
    const char* cases[] = {
        R"("a" = "1"; "b" = "2")",       // missing ';' at the end
        R"("a" = "1" "b" = "2";)",       // missing ';' between entries
        R"("a" "1";)",                   // missing '='
        R"("a" = ;)",                    // missing value
        R"("a" = "unterminated;)",       // unterminated string
        R"("a" = "1"; /* open comment)", // unterminated comment
        R"("a" = "\u12";)",              // short \u
        R"("a" = "\u12G4";)",            // non-hex \u
        R"("a" = ("x", "y");)",          // array value
        R"("a" = { "x" = "y"; };)",      // dictionary value
        R"({ "a" = "1"; })",             // wrapped in braces
        R"("a" = "1"; = "2";)",          // missing key
        "\"a\" = \"\xC3\x28\";",         // invalid UTF-8
    };
    for (const char* c : cases) {
        QString error;
        // Failure has two signs that must agree: an empty optional and a filled error text.
        // Callers can then test the result and still report why it failed.
        EXPECT_FALSE(StringsFile::parse(QByteArray(c), &error)) << c;
        EXPECT_FALSE(error.isEmpty()) << c;
    }
}

TEST(StringsFileTest, ErrorNamesTheLine) {
    QString error;
    EXPECT_FALSE(StringsFile::parse("\"a\" = \"1\";\n\n\"b\" = \"2\"\n\"c\" = \"3\";", &error));
    EXPECT_TRUE(error.startsWith("line 4:")) << str(error);
}

TEST(StringsFileTest, EncodingsAndEmptyInput) {
    const QString text = QStringLiteral("\"k\" = \"繁體\";");

    // The three byte-order-mark bytes must be swallowed by the parser; left in place they would
    // stand in front of the first key.
    QByteArray utf8Bom = "\xEF\xBB\xBF" + text.toUtf8();
    // FF FE marks UTF-16 with the low byte first, so the loop below appends the low byte before
    // the high one: 繁 is U+7E41 and becomes 41 7E.
    QByteArray utf16le("\xFF\xFE", 2);
    for (const QChar c : text) {
        utf16le.append(char(c.unicode() & 0xFF));
        utf16le.append(char(c.unicode() >> 8));
    }
    for (const QByteArray& data : {text.toUtf8(), utf8Bom, utf16le}) {
        // The error pointer is left out here, so parse must also work for callers that don't want
        // the text.
        const auto table = StringsFile::parse(data);
        ASSERT_TRUE(table);
        EXPECT_EQ(table->value("k"), QStringLiteral("繁體"));
    }

    // Empty is a valid, empty table; the lookup is what treats it as unusable.
    for (const QByteArray& data : {QByteArray(), QByteArray("  /* only */ // comments\n")}) {
        const auto table = StringsFile::parse(data);
        ASSERT_TRUE(table);
        EXPECT_TRUE(table->isEmpty());
    }
}

TEST(StringsFileTest, MissingFileIsNoTable) {
    QString error;
    // A file that can't be read gives the same two signs as a malformed one, so callers need only
    // one failure path.
    EXPECT_FALSE(StringsFile::read("/nonexistent/Localizable.strings", &error));
    EXPECT_FALSE(error.isEmpty());
}

// ---------------------------------------------------------------------------------------------
// Language detection

// Sets the locale variables for one test and puts the old values back afterwards.
class LocaleEnv {
public:
    // Besides saving the old values this clears all four variables, so a test starts without any
    // locale from the shell that runs it.
    LocaleEnv() {
        for (const char* name : kNames) {
            // Unset and set-but-empty are kept apart: nullopt means the variable did not exist, an
            // empty QByteArray means it existed without a value. The destructor needs the
            // difference to restore the environment exactly.
            saved_[name] = qEnvironmentVariableIsSet(name)
                               ? std::optional<QByteArray>(qgetenv(name))
                               : std::nullopt;
            qunsetenv(name);
        }
    }
    // Runs when the owning test or fixture ends, also after a failed ASSERT returns early, so a
    // failure can't leak its locale into the next test.
    ~LocaleEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                qputenv(name.c_str(), *value);
            else
                qunsetenv(name.c_str());
        }
    }
    // A copy would restore the saved values a second time, at the end of its own lifetime,
    // possibly in the middle of a test that still relies on use().
    LocaleEnv(const LocaleEnv&) = delete;
    LocaleEnv& operator=(const LocaleEnv&) = delete;

    // Only the given variables are set; the others are unset.
    void use(std::map<std::string, QByteArray> values) const {
        // The loop runs over kNames and not over the given map, which is what unsets the variables
        // left out. A name that is not in kNames would be ignored, and its old value would not be
        // saved either.
        for (const char* name : kNames) {
            const auto it = values.find(name);
            if (it == values.end())
                qunsetenv(name);
            else
                qputenv(name, it->second);
        }
    }

private:
    static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::map<std::string, std::optional<QByteArray>> saved_;
};

TEST(L10nDetectionTest, MapsFirstPreferredLanguage) {
    // Chinese tags naming Hant, TW or HK map to zh-Hant, and the other tags starting with
    // lower-case "zh" map to zh-Hans. That is why "zh-hant" still ends as zh-Hans, while "ZH-TW"
    // misses both rules and ends as en, like an empty list.
    const std::vector<std::pair<QStringList, QString>> cases = {
        {{"zh-Hant-TW", "en"}, "zh-Hant"},
        {{"zh-Hant"}, "zh-Hant"},
        {{"zh-TW"}, "zh-Hant"},
        {{"zh-HK"}, "zh-Hant"},
        {{"zh-Hans-CN"}, "zh-Hans"},
        {{"zh"}, "zh-Hans"},
        {{"zh-MO"}, "zh-Hans"},
        {{"zh-CN", "zh-Hant"}, "zh-Hans"}, // only the first entry counts
        {{"en-GB"}, "en"},
        {{"fr", "zh-Hans"}, "en"},
        {{"ja"}, "en"},
        {{"zh-hant"}, "zh-Hans"}, // prefixes compare case-sensitively
        {{"ZH-TW"}, "en"},
        {{}, "en"},
    };
    for (const auto& [preferred, expected] : cases)
        EXPECT_EQ(L10n::languageFromPreferred(preferred), expected) << str(preferred.join(','));
}

TEST(L10nDetectionTest, ConvertsPosixLocaleNames) {
    // The encoding after '.' and the modifier after '@' are dropped, '_' becomes '-', and the case
    // of the later parts is normalized: zh_hant_tw becomes zh-Hant-TW. C and POSIX name no
    // language, so they give an empty string, with or without an encoding.
    const std::vector<std::pair<QString, QString>> cases = {
        {"zh_TW.UTF-8", "zh-TW"},
        {"zh_CN", "zh-CN"},
        {"zh_HK", "zh-HK"},
        {"en_GB.UTF-8", "en-GB"},
        {"de_DE@euro", "de-DE"},
        {"sr_RS.UTF-8@latin", "sr-RS"},
        {"zh", "zh"},
        {"zh_tw.utf8", "zh-TW"},
        {"zh_hant_tw", "zh-Hant-TW"},
        {"zh-Hant-TW", "zh-Hant-TW"},
        {"C", ""},
        {"C.UTF-8", ""},
        {"POSIX", ""},
        {"", ""},
    };
    for (const auto& [posix, expected] : cases)
        EXPECT_EQ(L10n::tagFromPosixLocale(posix), expected) << str(posix);
}

TEST(L10nDetectionTest, ReadsEnvironmentInPriorityOrder) {
    // Lives for the whole test; its destructor puts the real environment back after the last use()
    // below.
    const LocaleEnv env;
    struct Case {
        std::map<std::string, QByteArray> vars;
        QStringList expected;
    };
    // LANGUAGE is a colon-separated list and comes first, then LC_ALL, LC_MESSAGES and LANG, and
    // the first source with a usable tag supplies the whole answer. With ":C:fr" the empty part
    // and C drop out, leaving just fr, and LANG is not appended. With LC_ALL=C the search moves on
    // to LC_MESSAGES.
    const std::vector<Case> cases = {
        {{{"LANGUAGE", "zh_TW:en_US"}, {"LANG", "en_US.UTF-8"}}, {"zh-TW", "en-US"}},
        {{{"LANGUAGE", ":C:fr"}, {"LANG", "zh_CN.UTF-8"}}, {"fr"}},
        {{{"LANGUAGE", ""}, {"LC_ALL", "zh_HK.UTF-8"}, {"LC_MESSAGES", "en_GB"}, {"LANG", "fr"}},
         {"zh-HK"}},
        {{{"LC_ALL", "C"}, {"LC_MESSAGES", "en_GB.UTF-8"}, {"LANG", "zh_CN"}}, {"en-GB"}},
        {{{"LC_ALL", "POSIX"}, {"LC_MESSAGES", "C.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, {"zh-CN"}},
    };
    for (const Case& c : cases) {
        // use() replaces the settings of the previous case completely, so the cases don't depend
        // on their order.
        env.use(c.vars);
        EXPECT_EQ(L10n::preferredLanguagesFromEnvironment(), c.expected)
            << str(c.expected.join(','));
    }

    // Here the conversion and the mapping must work together: zh_TW.UTF-8 becomes the tag zh-TW,
    // which maps to zh-Hant.
    env.use({{"LC_ALL", "zh_TW.UTF-8"}});
    EXPECT_EQ(L10n::systemLanguage(), "zh-Hant");
    env.use({{"LANGUAGE", "en"}, {"LANG", "zh_CN.UTF-8"}});
    EXPECT_EQ(L10n::systemLanguage(), "en");

    // Nothing usable in the variables: the system locale decides, never as "C".
    env.use({{"LC_ALL", "C"}, {"LANG", "POSIX"}});
    // What comes back depends on the machine running the test, so only the values that must never
    // appear are checked.
    for (const QString& tag : L10n::preferredLanguagesFromEnvironment())
        EXPECT_TRUE(tag != "C" && tag != "POSIX" && !tag.isEmpty()) << str(tag);
}

// ---------------------------------------------------------------------------------------------
// Lookup, stored choice and notification, against a bundle of small fixture tables

class L10nTest : public ::testing::Test {
protected:
    // The three tables differ on purpose, so that the text returned tells which table answered.
    // "only.hans" exists just in zh-Hans, "only.hant" just in zh-Hant, and "only.en.hant" in both
    // tables except zh-Hans.
    void SetUp() override {
        bundle_ = home_.file("Fixture.app");
        writeTable("zh-Hans", R"("common.ok" = "好";
"only.hans" = "简体";
"fmt.count" = "%d 秒";
"fmt.text" = "余额：%@";)");
        writeTable("zh-Hant", R"("common.ok" = "好";
"only.hant" = "繁體";
"only.en.hant" = "繁體二";)");
        writeTable("en", R"("common.ok" = "OK";
"only.en.hant" = "English only";)");
        qv::Bundle::setBundlePathForTesting(bundle_);
        // Both keys are removed: a leftover flag together with a leftover code would count as a
        // manual choice and override the locale a test sets.
        defaults().remove("app.language");
        defaults().remove("app.language.manual");
    }
    // The bundle path is process-wide, so without this later tests would still look for their
    // tables in this fixture's folder.
    void TearDown() override { qv::Bundle::setBundlePathForTesting({}); }

    void writeTable(const QString& language, const QByteArray& content) const {
        qvtest::writeFile(
            bundle_ + "/Contents/Resources/" + language + ".lproj/Localizable.strings", content);
    }
    static qv::UserDefaults& defaults() { return qv::UserDefaults::standard(); }

    qvtest::TempHome home_;
    // Its constructor runs before SetUp, so a fixture test starts with the four locale variables
    // unset and calls use() when it needs a language.
    LocaleEnv env_;
    QString bundle_;
};

TEST_F(L10nTest, LookupFallsBackToSimplifiedChineseThenKey) {
    struct Case {
        QString language, key, expected;
    };
    // The order is the requested table, then zh-Hans, then the key itself. English is never a
    // fallback: "only.en.hant" asked for in zh-Hans gives the key although the en table has it.
    const std::vector<Case> cases = {
        {"en", "common.ok", "OK"},
        {"zh-Hant", "only.hant", "繁體"},
        {"en", "only.hans", "简体"},      // missing in en
        {"zh-Hant", "only.hans", "简体"}, // missing in zh-Hant
        {"en", "no.such.key", "no.such.key"},
        {"zh-Hans", "only.en.hant", "only.en.hant"}, // zh-Hans in force: straight to the key
        {"fr", "common.ok", "好"},                   // no table for the language
        {"", "common.ok", "好"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(L10n::tr(c.key, c.language), c.expected) << str(c.language + "/" + c.key);
}

TEST_F(L10nTest, UnusableTableFallsBackToSimplifiedChinese) {
    // The first two contents parse as valid but empty tables, the last two fail to parse (no ';',
    // an array value). Lookup must treat both kinds alike and go on to zh-Hans.
    for (const QByteArray& broken :
         {QByteArray(), QByteArray("// nothing\n"), QByteArray(R"("common.ok" = "OK")"),
          QByteArray(R"("common.ok" = ("OK");)")}) {
        writeTable("en", broken);
        EXPECT_EQ(L10n::tr("common.ok", "en"), "好") << broken.constData();
    }
    // Tables are read at every lookup: a repaired table is used at once.
    writeTable("en", R"("common.ok" = "OK";)");
    EXPECT_EQ(L10n::tr("common.ok", "en"), "OK");

    // With the fallback table broken as well there is nothing left to ask, so the key comes back,
    // whether zh-Hans was the fallback or the language requested.
    writeTable("zh-Hans", "not a table");
    EXPECT_EQ(L10n::tr("only.hans", "en"), "only.hans");
    EXPECT_EQ(L10n::tr("only.hans", "zh-Hans"), "only.hans");
}

TEST_F(L10nTest, NoBundleGivesKeys) {
    // Replaces the path set in SetUp with a folder that has no tables, so even the zh-Hans step
    // finds nothing.
    qv::Bundle::setBundlePathForTesting(home_.file("Missing.app"));
    EXPECT_EQ(L10n::tr("common.ok", "en"), "common.ok");
}

TEST_F(L10nTest, InitializeStoresDetectedCodeUntilUserChooses) {
    env_.use({{"LANG", "zh_TW.UTF-8"}});
    EXPECT_EQ(L10n::initializeLanguage(), "zh-Hant");
    EXPECT_EQ(defaults().string("app.language"), "zh-Hant");
    // Storing a detected code must leave the flag off; otherwise the first start would freeze the
    // language as if the user had picked it.
    EXPECT_FALSE(defaults().boolValue("app.language.manual"));

    // Without a manual choice the stored code is not read back: the system decides.
    env_.use({{"LANG", "en_GB.UTF-8"}});
    // At this point "app.language" still holds zh-Hant, so "en" can only come from the changed
    // locale. The next initializeLanguage call then overwrites the stored code.
    EXPECT_EQ(L10n::currentLanguage(), "en");
    EXPECT_EQ(L10n::tr("common.ok"), "OK");
    EXPECT_EQ(L10n::initializeLanguage(), "en");
    EXPECT_EQ(defaults().string("app.language"), "en");
}

TEST_F(L10nTest, ManualChoiceWinsOverSystem) {
    // The system language would give zh-Hans, so a result of zh-Hant proves that the stored pair
    // was used.
    env_.use({{"LANG", "zh_CN.UTF-8"}});
    defaults().set("app.language", "zh-Hant");
    defaults().set("app.language.manual", true);
    EXPECT_EQ(L10n::initializeLanguage(), "zh-Hant");
    EXPECT_EQ(L10n::currentLanguage(), "zh-Hant");
    EXPECT_EQ(defaults().string("app.language"), "zh-Hant");

    // Flag without a stored code: the detected code, and nothing is stored.
    defaults().remove("app.language");
    EXPECT_EQ(L10n::initializeLanguage(), "zh-Hans");
    EXPECT_EQ(L10n::currentLanguage(), "zh-Hans");
    // The flag alone must not cause a write: the detected code is returned, but "app.language"
    // stays absent.
    EXPECT_FALSE(defaults().string("app.language"));
}

TEST_F(L10nTest, SetLanguageStoresChoiceAndAnnouncesIt) {
    // The system stays Traditional Chinese for the whole test, so each "en" after setLanguage
    // comes from the manual choice.
    env_.use({{"LANGUAGE", "zh_TW"}});
    EXPECT_EQ(L10n::tr("common.ok"), "好");

    QObject context;
    std::vector<qv::Notification> received;
    qv::NotificationCenter::shared().observe(
        L10n::languageChanged, &context, [&](const qv::Notification& n) { received.push_back(n); });

    L10n::setLanguage("en");
    EXPECT_EQ(defaults().string("app.language"), "en");
    EXPECT_TRUE(defaults().boolValue("app.language.manual"));
    EXPECT_EQ(L10n::currentLanguage(), "en");
    EXPECT_EQ(L10n::initializeLanguage(), "en");
    EXPECT_EQ(L10n::tr("common.ok"), "OK"); // the default language is read at each call

    // Checked after initializeLanguage has run as well, so one notification in total means that
    // only setLanguage announces. ASSERT is needed because the lines below index the first
    // element.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].name, "L10n.languageChanged");
    EXPECT_EQ(received[0].object.toString(), "en");
    EXPECT_TRUE(received[0].userInfo.isEmpty());
}

TEST_F(L10nTest, FormatFillsPlaceholdersInOrder) {
    struct Case {
        QString pattern;
        QStringList args;
        QString expected;
    };
    // fill makes one pass from left to right: %@ and %d each take the next argument, whichever
    // kind it is, and %% becomes a single %. So "100%% %@" with "done" gives "100% done". Spare
    // arguments are dropped, and a placeholder without an argument stays as written.
    const std::vector<Case> cases = {
        {"余额：%@", {"12 Token"}, "余额：12 Token"},
        {"%d 秒", {"5"}, "5 秒"},
        {"%@ / %d / %@", {"a", "2", "c"}, "a / 2 / c"},
        {"100%% %@", {"done"}, "100% done"},
        {"%@ and %@", {"one"}, "one and %@"}, // too few arguments
        {"no placeholder", {"ignored"}, "no placeholder"},
        {"50% off %x, %", {"x"}, "50% off %x, %"}, // other % sequences stay
        {"%@", {"%@ %d"}, "%@ %d"},                // arguments are not rescanned
    };
    for (const Case& c : cases)
        EXPECT_EQ(L10n::fill(c.pattern, c.args), c.expected) << str(c.pattern);

    // The fmt entries exist only in the zh-Hans table, so this locale finds them directly. format
    // looks up the pattern and then fills it: "%d 秒" with 7 gives "7 秒".
    env_.use({{"LANG", "zh_CN"}});
    EXPECT_EQ(L10n::format("fmt.count", 7), "7 秒");
    EXPECT_EQ(L10n::format("fmt.text", QStringLiteral("3")), "余额：3");
    // The returned key has no placeholder, so the argument has nowhere to go and the plain key is
    // shown.
    EXPECT_EQ(L10n::format("missing.key", 1), "missing.key");
}

// ---------------------------------------------------------------------------------------------
// The shipped tables

const QStringList kLanguages = {"zh-Hans", "zh-Hant", "en"};

// Empty when the variable is unset; the tests assert on that first, since the paths built from it
// would then start at the root folder.
QString sourceDir() {
    return qEnvironmentVariable("QV_SOURCE_DIR");
}

std::map<QString, StringsTable> shippedTables() {
    std::map<QString, StringsTable> tables;
    for (const QString& language : kLanguages) {
        const QString path = sourceDir() + "/resources/" + language + ".lproj/Localizable.strings";
        QString error;
        std::optional<StringsTable> table = StringsFile::read(path, &error);
        // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
        // It also lets one run report every unreadable table.
        EXPECT_TRUE(table) << str(path) << ": " << str(error);
        // Each language gets an entry even if its file failed, so the tables.at(language) calls in
        // the tests can't throw.
        tables[language] = table.value_or(StringsTable{});
    }
    return tables;
}

QStringList placeholders(const QString& text) {
    // %% is matched as a pair and then dropped. Without it in the pattern, "%%d" would be misread
    // as a literal '%' followed by the placeholder %d.
    static const QRegularExpression re(QStringLiteral("%[@d%]"));
    QStringList found;
    for (auto it = re.globalMatch(text); it.hasNext();) {
        const QString p = it.next().captured();
        if (p != "%%")
            found << p;
    }
    return found;
}

TEST(ShippedTablesTest, LanguagesShareKeysAndPlaceholders) {
    ASSERT_FALSE(sourceDir().isEmpty()) << "QV_SOURCE_DIR is not set";
    const auto tables = shippedTables();
    // zh-Hans is the yardstick because lookups in the other languages fall back to it.
    const StringsTable& reference = tables.at("zh-Hans");
    ASSERT_FALSE(reference.isEmpty());
    // The list is kept in a variable because the set is built from two iterators, which must
    // belong to the same list; two separate keys() calls would give iterators into different
    // temporaries.
    const QStringList referenceKeys = reference.keys();
    const QSet<QString> keys(referenceKeys.begin(), referenceKeys.end());

    for (const QString& language : kLanguages) {
        const StringsTable& table = tables.at(language);
        const QStringList tableKeys = table.keys();
        const QSet<QString> own(tableKeys.begin(), tableKeys.end());
        for (const QString& key : keys - own)
            ADD_FAILURE() << str(language) << " lacks " << str(key);
        for (const QString& key : own - keys)
            ADD_FAILURE() << str(language) << " has extra " << str(key);
        for (auto it = table.begin(); it != table.end(); ++it) {
            // Trimmed first, so a value made only of spaces counts as empty too.
            EXPECT_FALSE(it.value().trimmed().isEmpty()) << str(language + " " + it.key());
            // The lists are compared in order, not just by content. Arguments are filled by
            // position, so a translation that swapped %@ and %d would show them in the wrong
            // places.
            EXPECT_EQ(placeholders(it.value()), placeholders(reference.value(it.key())))
                << str(language + " " + it.key());
        }
    }

    // Callers fill these with exactly this kind of argument.
    const std::vector<std::pair<QString, QStringList>> formats = {
        {"install.error", {"%@"}},
        {"install.err.extract_failed", {"%@"}},
        {"alert.install_failed_msg", {"%@"}},
        {"menu.balance", {"%@"}},
        {"menu.model", {"%@"}},
        {"menu.version", {"%@"}},
        {"setup.reauth_success_title", {"%@"}},
        {"update.found_title", {"%@"}},
        {"dashboard.balance_display", {"%@"}},
        {"dashboard.today_used", {"%@"}},
        {"gateway.restarting.countdown", {"%d"}},
        {"update.bundle.countdown", {"%d"}},
    };
    for (const auto& [key, expected] : formats) {
        ASSERT_TRUE(reference.contains(key)) << str(key);
        EXPECT_EQ(placeholders(reference.value(key)), expected) << str(key);
    }
}

// Keys reach L10n::tr directly, through helpers (the installer's steps) and through variables
// (the menu's language items), so the scan takes every string literal shaped like a key whose
// first part names a section of the table ("menu.", "install.", ...).
TEST(ShippedTablesTest, EveryKeyUsedInSourcesExists) {
    ASSERT_FALSE(sourceDir().isEmpty()) << "QV_SOURCE_DIR is not set";
    const auto tables = shippedTables();
    QSet<QString> sections;
    // The section is the part before the first dot: "menu.login" adds "menu".
    for (const QString& key : tables.at("zh-Hans").keys())
        sections.insert(key.section('.', 0, 0));
    ASSERT_FALSE(sections.isEmpty());
    // Matches a quoted lower-case word followed by at least one dotted part: "menu.quit" matches,
    // "menu" and "Menu.quit" don't. The capture group leaves out the quotes.
    static const QRegularExpression literal(
        QStringLiteral(R"re("([a-z][a-z0-9_]*(?:\.[a-z0-9_]+)+)")re"));

    // A set, so a key used in ten places counts once towards the minimum below.
    QSet<QString> used;
    QDirIterator it(sourceDir() + "/src", {"*.cpp", "*.h"}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString text = QString::fromUtf8(qvtest::readFile(path));
        for (auto m = literal.globalMatch(text); m.hasNext();) {
            const QString key = m.next().captured(1);
            // Other dotted literals, such as a file name like "index.html", fit the pattern too.
            // They are skipped unless their first part is a section of the table.
            if (!sections.contains(key.section('.', 0, 0)))
                continue;
            used.insert(key);
            for (const QString& language : kLanguages)
                EXPECT_TRUE(tables.at(language).contains(key))
                    << str(QDir(sourceDir()).relativeFilePath(path)) << " uses " << str(key)
                    << ", missing in " << str(language);
        }
    }
    // The scan itself: it must see keys passed directly, through a helper and through a
    // variable, or it would pass by matching nothing.
    for (const char* key :
         {"menu.quit", "install.step.preparing", "lang.en", "gateway.status.running"})
        EXPECT_TRUE(used.contains(key)) << key;
    EXPECT_GT(used.size(), 20);
    // Puts the number of distinct keys found into the test report, where a sudden drop can be
    // noticed.
    RecordProperty("l10n_uses", static_cast<int>(used.size()));
}

} // namespace
