/*
 * Checks how an update manifest is read and when one of its entries becomes an update offer. JSON
 * text goes through VersionLatestResponse::decode, which gives a whole manifest or nothing. An
 * entry, mostly built by hand with entry(), then goes to a VersionChecker function with the
 * installed version, and an empty result means no offer. The tests share just a constant digest,
 * so their order does not matter.
 */
#include "updates/VersionChecker.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// As long as a SHA-256 written in hex, and in lower case, so that toUpper() gives a different text
// for the same digest.
const QString kDigest = QString(64, 'a');

// The defaults make an entry that can be offered. A test spoils one argument at a time, so a
// refused offer points to that argument.
ManifestEntry entry(QString version, QString url = "https://example.invalid/a.tar.gz",
                    std::optional<QString> sha256 = kDigest) {
    ManifestEntry e;
    e.version = std::move(version);
    e.downloadUrl = std::move(url);
    e.sha256 = std::move(sha256);
    return e;
}

// Parts compare as numbers, so 1.10 is above 1.9, and a shorter version is filled up with zeros. A
// part that is not a number is dropped: "2.0.0-beta" keeps 2 and 0 and equals 2.0.0, while "1. 2"
// keeps just 1 and equals 1.0. A sign belongs to the number, which puts -1 below 0.
TEST(VersionCompare, Table) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    } const cases[] = {
        {"1.10", "1.9", 1},
        {"1.2", "1.2.0", 0},
        {"2.0.0-beta", "2.0.0", 0},
        {"V1.2", "1.0", 1},
        {"1..2", "1.2", 0},
        {"+3", "3", 0},
        {"-1", "0", -1},
        {"", "0.0", 0},
        {"1.2.3", "1.2.4", -1},
        {"99999999999999999999.1", "0.1", 1}, // too large for 64 bits: dropped, so 1 meets 0
        {"0.1", "", 1},
        {"1. 2", "1.0", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VersionChecker::compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(VersionManifest, DecodesPresentEntriesAndTreatsNullAsAbsent) {
    const auto manifest = VersionLatestResponse::decode(R"({
        "vantorix": {"version": "2.0.0", "downloadUrl": "u", "sha256": null,
                     "minAppVersion": "1.0", "other": 7},
        "app-intel": {"version": "1.3.0", "force": true},
        "skills": null, "unknown": [1]})");
    // The lines below dereference the optionals, so a failed decode has to stop the test here.
    ASSERT_TRUE(manifest);
    ASSERT_TRUE(manifest->vantorix);
    EXPECT_EQ(manifest->vantorix->version, "2.0.0");
    EXPECT_FALSE(manifest->vantorix->sha256);
    EXPECT_EQ(manifest->vantorix->minAppVersion, "1.0");
    ASSERT_TRUE(manifest->appIntel);
    EXPECT_EQ(manifest->appIntel->force, true);
    // A key that is missing and a key that is null both read as no entry. The unknown key is
    // skipped although its value is an array.
    EXPECT_FALSE(manifest->app);
    EXPECT_FALSE(manifest->skills);
    EXPECT_TRUE(VersionLatestResponse::decode("{}"));
}

// The archive's size bounds its download; a size that is not a whole number of bytes is
// dropped, never a reason to refuse the rest of the manifest.
TEST(VersionManifest, TheSizeIsTakenWhenItIsAByteCount) {
    const auto manifest = VersionLatestResponse::decode(R"({
        "vantorix": {"version": "2.0.0", "size": 1048576},
        "app": {"version": "1.0", "size": "big"},
        "app-intel": {"version": "1.0", "size": -1},
        "skills": {"version": "1.0", "size": 1.5}})");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->vantorix->size, 1048576);
    EXPECT_EQ(manifest->app->size, std::nullopt);
    EXPECT_EQ(manifest->appIntel->size, std::nullopt);
    EXPECT_EQ(manifest->skills->size, std::nullopt);
    // The size must also survive the step from entry to offer. No skills are installed here, and
    // 3.0 is still offered.
    ManifestEntry sized;
    sized.version = "3.0";
    sized.downloadUrl = "https://example.com/a.tar.gz";
    sized.sha256 = QString(64, 'a');
    sized.size = 4096;
    EXPECT_EQ(VersionChecker::skillsUpdateInfo(sized, std::nullopt)->size, 4096);
}

// In the first body the "skills" entry is well formed, yet the text in "force" loses it too. "[]"
// is valid JSON but not an object, so it fails like text that is no JSON.
TEST(VersionManifest, WrongTypeAnywhereFailsTheWholeManifest) {
    for (const char* body :
         {R"({"app": {"version": "1", "force": "yes"}, "skills": {"version": "9"}})",
          R"({"vantorix": {"version": 2}})", R"({"skills": "1.0"})", "[]", "not json", "",
          R"({"vantorix": {"downloadUrl": ["x"]}})"}) {
        EXPECT_FALSE(VersionLatestResponse::decode(body)) << body;
    }
}

TEST(UpdateOffers, ApplicationOfferTrimsAndCompares) {
    // The version is trimmed before it is compared, and the offer carries the trimmed text.
    const auto offer = VersionChecker::appUpdateInfo(entry(" 1.3.0\n"), "1.2.9");
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->version, "1.3.0");
    EXPECT_EQ(offer->sha256, kDigest);
    EXPECT_FALSE(offer->force);

    EXPECT_FALSE(VersionChecker::appUpdateInfo(entry("1.3.0", ""), "1.2.9"));
    // With no known installed version there is nothing to compare with, so no offer is made.
    EXPECT_FALSE(VersionChecker::appUpdateInfo(entry("1.3.0"), ""));
    EXPECT_FALSE(VersionChecker::appUpdateInfo(entry("1.2.9"), "1.2.9"));
    EXPECT_FALSE(VersionChecker::appUpdateInfo(entry("  "), "1.0"));
    EXPECT_FALSE(VersionChecker::appUpdateInfo(std::nullopt, "1.0"));
}

TEST(UpdateOffers, AnEntryWithoutAUsableDigestOrAddressOffersNothing) {
    EXPECT_FALSE(VersionChecker::appUpdateInfo(entry("9.0", "https://h/a", std::nullopt), "1.0"));
    EXPECT_FALSE(VersionChecker::appUpdateInfo(entry("9.0", "https://h/a", ""), "1.0"));
    // The digest is not trimmed: one space makes it 65 characters and the entry is refused.
    EXPECT_FALSE(VersionChecker::appUpdateInfo(entry("9.0", "https://h/a", kDigest + " "), "1.0"));
    EXPECT_FALSE(VersionChecker::appUpdateInfo(entry("9.0", "http://example.com/a"), "1.0"));
    // Plain http passes for the loopback address and not for another host; the loopback address
    // does not make ftp acceptable.
    EXPECT_FALSE(VersionChecker::appUpdateInfo(entry("9.0", "ftp://127.0.0.1/a"), "1.0"));
    EXPECT_TRUE(VersionChecker::appUpdateInfo(entry("9.0", "http://127.0.0.1:1/a"), "1.0"));
    EXPECT_TRUE(
        VersionChecker::appUpdateInfo(entry("9.0", "https://h/a", kDigest.toUpper()), "1.0"));
}

TEST(UpdateOffers, RuntimeAndSkillsOffers) {
    ManifestEntry runtime = entry("2.3.2");
    runtime.minAppVersion = "1.1";
    // The installed version is trimmed as well: 2.3.1 remains and is below 2.3.2.
    const auto offer = VersionChecker::bundleUpdateInfo(runtime, QString(" 2.3.1\n"));
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->minAppVersion, "1.1");
    EXPECT_FALSE(VersionChecker::bundleUpdateInfo(runtime, std::nullopt));
    EXPECT_FALSE(VersionChecker::bundleUpdateInfo(runtime, QString("")));
    EXPECT_FALSE(VersionChecker::bundleUpdateInfo(runtime, QString("2.3.2")));

    // Missing skills count as version 0.0, so 0.0 is not newer but 0.1 is. A missing runtime,
    // above, gets no offer at all.
    EXPECT_FALSE(VersionChecker::skillsUpdateInfo(entry("0.0"), std::nullopt));
    EXPECT_TRUE(VersionChecker::skillsUpdateInfo(entry("0.1"), std::nullopt));
    EXPECT_FALSE(VersionChecker::skillsUpdateInfo(entry("0.1"), QString("0.1")));
}

TEST(UpdateOffers, VersionOutputAndMachineFamily) {
    EXPECT_EQ(VersionChecker::versionFromVersionOutput("vantorix 2.3.1\n"), "2.3.1");
    // The version is taken from after the program's name, so a version standing alone is not
    // accepted.
    EXPECT_FALSE(VersionChecker::versionFromVersionOutput("2.3.1\n"));
    EXPECT_FALSE(VersionChecker::versionFromVersionOutput(""));
    // The bytes 0xff and 0xfe never occur in UTF-8, so this output cannot be read as text.
    EXPECT_FALSE(VersionChecker::versionFromVersionOutput("vantorix \xff\xfe"));
    EXPECT_TRUE(VersionChecker::isAppleSilicon("arm64"));
    EXPECT_FALSE(VersionChecker::isAppleSilicon("x86_64"));
    EXPECT_TRUE(VersionChecker::isAppleSilicon("aarch64"));
}

} // namespace
} // namespace qv
