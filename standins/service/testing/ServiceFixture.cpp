/*
 * Runs a service with its own temporary folder for the length of one test. SetUp creates the
 * TestService and TearDown destroys it, so accounts, scripted replies and recorded requests do not
 * carry over. The helper methods forward to the running service and are usable only between the
 * two.
 */
#include "qvservice/ServiceFixture.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace qvservice {

namespace {

std::filesystem::path makeTemporaryDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvservice-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated
    // buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    return buffer.data();
}

} // namespace

TestService::TestService() : dataDir_(makeTemporaryDir()) {
    service_ = std::make_unique<Service>(ServiceOptions{.port = 0, .dataDir = dataDir_, .log = {}});
    if (!service_->start()) {
        // A constructor that throws gets no destructor call, so the folder is removed here. The
        // reason is copied before the service is destroyed.
        const std::string reason = service_->lastError();
        service_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dataDir_, ignored);
        throw std::runtime_error("the service did not start: " + reason);
    }
}

TestService::~TestService() {
    // The service goes before the folder it uses. The error_code overload then keeps a failed
    // removal from throwing out of the destructor.
    service_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dataDir_, ignored);
}

void ServiceFixture::SetUp() {
    test_ = std::make_unique<TestService>();
}

void ServiceFixture::TearDown() {
    test_.reset();
}

std::string ServiceFixture::seedAccount(const std::string& username,
                                        const std::string& balanceDisplay,
                                        const std::string& todayUsedDisplay) {
    Account account;
    account.username = username;
    account.balanceDisplay = balanceDisplay;
    account.todayUsedDisplay = todayUsedDisplay;
    return service().addAccount(std::move(account));
}

void ServiceFixture::script(const std::string& path, const ScriptedReply& reply) {
    service().script(path, reply);
}

std::vector<RecordedRequest> ServiceFixture::requests(std::string_view path) const {
    return test_->service().requests(path);
}

} // namespace qvservice
