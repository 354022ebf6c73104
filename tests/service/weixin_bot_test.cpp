/*
 * Tests a QR code login as a bot client sees it: fetch a code, then poll its status while a phone
 * scans and confirms. The phone is played by calls on the service or by HTTP switches. A poll with
 * no news is held for a set time, so the tests choose that hold to suit whether they want a quick
 * "wait" or a poll caught in the middle.
 */
#include "Http.h"
#include "qvservice/ServiceFixture.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

using nlohmann::json;
using namespace qvservice::testhttp;
using namespace std::chrono_literals;

namespace {

class WeixinBotTest : public qvservice::ServiceFixture {
protected:
    // Without a reply it records a failure and returns null, with lastStatus 0. ASSERT cannot be
    // used in a function that returns a value.
    json get(const std::string& path) {
        auto c = client(apiBaseURL());
        const auto res = c.Get(path);
        EXPECT_TRUE(res);
        lastStatus = res ? res->status : 0;
        return res ? json::parse(res->body, nullptr, false) : json();
    }
    json status(const std::string& code) {
        return get("/ilink/bot/get_qrcode_status?qrcode=" + code);
    }
    int lastStatus = 0;
};

} // namespace

TEST_F(WeixinBotTest, LoginMovesThroughScanAndConfirm) {
    // Short, because the first poll below sits out the whole hold.
    service().setWeixinStatusHold(100ms);
    const json login = get("/ilink/bot/get_bot_qrcode?bot_type=3");
    ASSERT_TRUE(login["qrcode"].is_string());
    const std::string code = login["qrcode"];
    EXPECT_EQ(login["qrcode_img_content"], apiBaseURL() + "/ilink/scan?qrcode=" + code);
    EXPECT_EQ(service().weixinCodes(), std::vector<std::string>{code});

    EXPECT_EQ(status(code), (json{{"status", "wait"}})); // after the hold
    EXPECT_TRUE(service().weixinScan(code));
    EXPECT_EQ(status(code)["status"], "scaned");

    // A poll that is waiting answers as soon as the phone confirms.
    service().setWeixinStatusHold(10s);
    // Writes lastStatus from another thread, so no other get() may run until the future is ready.
    auto pending = std::async(std::launch::async, [&] { return status(code); });
    // Gives the poll time to reach the service and be held.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(service().weixinConfirm(code, "bot1@im.bot", "tok", "https://bot.example"));
    // Being ready within 3 s of a 10 s hold shows that the confirmation woke the poll.
    ASSERT_EQ(pending.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(pending.get(), (json{{"status", "confirmed"},
                                   {"bot_token", "tok"},
                                   {"ilink_bot_id", "bot1@im.bot"},
                                   {"baseurl", "https://bot.example"}}));
    const auto recorded = requests("/ilink/bot/get_qrcode_status");
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.back().queryValue("qrcode"), code);
}

TEST_F(WeixinBotTest, ExpiryUnknownCodesAndBadRequests) {
    service().setWeixinStatusHold(50ms);
    const std::string code = get("/ilink/bot/get_bot_qrcode?bot_type=3")["qrcode"];
    EXPECT_TRUE(service().weixinExpire(code));
    EXPECT_EQ(status(code)["status"], "expired");
    // A code that was never issued answers like one that ran out.
    EXPECT_EQ(status("nope")["status"], "expired");
    EXPECT_FALSE(service().weixinScan("nope"));

    get("/ilink/bot/get_bot_qrcode?bot_type=1");
    EXPECT_EQ(lastStatus, 400);
    get("/ilink/bot/get_qrcode_status");
    EXPECT_EQ(lastStatus, 400);

    // The HTTP switches act on the code issued last when none is named.
    const std::string second = get("/ilink/bot/get_bot_qrcode?bot_type=3")["qrcode"];
    auto c = client(apiBaseURL());
    const auto scanned = c.Post("/__test__/weixin/scan", "{}", "application/json");
    ASSERT_TRUE(scanned);
    // The empty object names no code, and the newer one is chosen over the expired first.
    EXPECT_EQ(json::parse(scanned->body)["qrcode"], second);
    EXPECT_EQ(status(second)["status"], "scaned");
    const auto missing =
        c.Post("/__test__/weixin/confirm", R"({"qrcode":"nope"})", "application/json");
    ASSERT_TRUE(missing);
    // A named but unknown code is an error and does not fall back to the last one.
    EXPECT_EQ(missing->status, 404);
}
