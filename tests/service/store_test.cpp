/*
 * Tests the service's object store, which serves published files and the version manifest by path.
 * An object is published by calls on the service and then fetched over HTTP, so each check covers
 * both ends. Paths that climb out of the store are refused both when reading and when publishing,
 * and a script on the same path takes precedence over the stored object.
 */
#include "Http.h"
#include "qvservice/ServiceFixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;
using namespace qvservice::testhttp;

namespace {

class ServiceStoreTest : public qvservice::ServiceFixture {
protected:
    // Objects hang off the base URL, the same one objectURL() leads to in these tests.
    httplib::Result fetch(const std::string& target) {
        auto c = client(service().baseURL());
        return c.Get(target);
    }
};

} // namespace

TEST_F(ServiceStoreTest, ServesThePublishedManifestAndArchives) {
    ASSERT_TRUE(versionURL().ends_with("/versions/latest.json"));
    const auto missing = fetch("/versions/latest.json");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    std::string archive = "\x1f\x8b";
    // The explicit length keeps the zero bytes: 1 + 6 + 1 + 4 = 12. Without it the text would end
    // at the first zero, and the binary download would go untested.
    archive += std::string("\0binary\0tail", 12);
    service().publishObject("downloads/vantorix-bundle-2.0.0.tar.gz", archive);
    const json manifest = {
        {"vantorix-intel",
         {{"version", "2.0.0"},
          {"downloadUrl", service().objectURL("downloads/vantorix-bundle-2.0.0.tar.gz")},
          {"sha256", ""}}},
        {"app-intel", {{"version", "1.2.0"}, {"force", false}}}};
    service().publishManifest(manifest);

    const auto got = fetch("/versions/latest.json");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(json::parse(got->body), manifest);

    const auto download = fetch("/downloads/vantorix-bundle-2.0.0.tar.gz");
    ASSERT_TRUE(download);
    EXPECT_EQ(download->status, 200);
    EXPECT_EQ(download->body, archive);
    // Updaters report progress only when the length is announced.
    EXPECT_EQ(download->get_header_value("Content-Length"), std::to_string(archive.size()));

    // Publishing again replaces the object.
    service().publishManifest(json::object());
    EXPECT_EQ(fetch("/versions/latest.json")->body, "{}");
}

TEST_F(ServiceStoreTest, NothingOutsideTheStoreIsReachable) {
    { std::ofstream(dataDir() / "seed.json") << R"({"accounts":[]})"; }
    // Climbs written plainly, fully escaped and with escaped slashes, then the bare file name.
    for (const std::string target :
         {"/../seed.json", "/%2e%2e/seed.json", "/versions/..%2f..%2fseed.json", "/seed.json"}) {
        SCOPED_TRACE(target);
        const auto res = fetch(target);
        ASSERT_TRUE(res);
        EXPECT_NE(res->status, 200);
        // Checked besides the status, so an error page cannot carry the file's text either.
        EXPECT_EQ(res->body.find("accounts"), std::string::npos);
    }
    EXPECT_THROW(service().publishObject("../seed.json", "x"), std::invalid_argument);
    // Goes down one folder and up two, so a check of the start alone would miss it.
    EXPECT_THROW(service().publishObject("a/../../seed.json", "x"), std::invalid_argument);
}

TEST_F(ServiceStoreTest, AScriptOverridesAPublishedObject) {
    service().publishManifest({{"skills", {{"version", "0.1"}}}});
    script("/versions/latest.json", {.status = 503, .body = "maintenance", .times = 1});
    EXPECT_EQ(fetch("/versions/latest.json")->status, 503);
    // The script is spent, and the published object beneath it is unchanged.
    EXPECT_EQ(fetch("/versions/latest.json")->status, 200);
}
