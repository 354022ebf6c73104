#pragma once

#include "qvservice/Service.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace qvservice {

// A started service on an ephemeral loopback port with a private data folder, removed again
// when the object goes. For fixtures that cannot derive from ServiceFixture.
class TestService {
public:
    TestService();
    ~TestService();
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    Service& service() { return *service_; }
    const Service& service() const { return *service_; }
    const std::filesystem::path& dataDir() const { return dataDir_; }

private:
    std::filesystem::path dataDir_;
    std::unique_ptr<Service> service_;
};

// Starts the service for each test. A subclass that overrides SetUp calls this one first.
class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    Service& service() { return test_->service(); }
    const std::filesystem::path& dataDir() const { return test_->dataDir(); }

    std::string apiBaseURL() const { return test_->service().apiBaseURL(); }
    std::string webBaseURL() const { return test_->service().webBaseURL(); }
    std::string versionURL() const { return test_->service().versionURL(); }

    // Adds an account and returns its API key.
    std::string seedAccount(const std::string& username = "tester",
                            const std::string& balanceDisplay = "1,000,000",
                            const std::string& todayUsedDisplay = "0");
    void script(const std::string& path, const ScriptedReply& reply);
    std::vector<RecordedRequest> requests(std::string_view path = {}) const;

private:
    std::unique_ptr<TestService> test_;
};

} // namespace qvservice
