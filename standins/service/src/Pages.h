#pragma once

#include "qvservice/Service.h"

#include <optional>
#include <string>
#include <vector>

// The web site's pages. Every value put into a page is escaped here.
namespace qvservice::pages {

std::string index();
std::string login(const std::string& callback, const std::string& inviteCode);
std::string loginDone(const std::string& username);
std::string plan(const std::optional<Account>& account);
std::string skills(const std::vector<Skill>& skills);
std::string error(const std::string& message);

} // namespace qvservice::pages
