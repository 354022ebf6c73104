/*
 * Builds the web site's HTML as strings, without access to the service's state. Each public
 * function puts together a body from the values it is given, and the local page() wraps that body
 * in the shared head and style. Values are escaped where they enter the body, since page() escapes
 * only the title. The caller takes any lock it needs and passes in copies.
 */
#include "Pages.h"

#include "Text.h"

namespace qvservice::pages {

namespace {

using text::htmlEscape;

// The body is inserted as markup and not escaped, so each value inside it must have been escaped
// by the function that built it.
std::string page(const std::string& title, const std::string& body) {
    return "<!doctype html>\n<html lang=\"zh\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" +
           htmlEscape(title) +
           "</title><style>"
           "body{font-family:-apple-system,sans-serif;background:#f5f5f7;color:#1d1d1f;"
           "margin:0;padding:40px}"
           "main{max-width:560px;margin:0 auto;background:#fff;border-radius:16px;"
           "padding:32px 40px;box-shadow:0 4px 20px rgba(0,0,0,.1)}"
           "input{font-size:16px;padding:8px;width:100%;box-sizing:border-box;margin:8px 0 16px}"
           "button{font-size:16px;padding:8px 20px}li{margin:10px 0}.note{color:#6e6e73}"
           "</style></head><body><main>\n" +
           body + "\n</main></body></html>\n";
}

} // namespace

std::string index() {
    return page("Quorvane", "<h1>Quorvane</h1>"
                            "<p class=\"note\">本地服务</p><ul>"
                            "<li><a href=\"/login.html\">登录</a></li>"
                            "<li><a href=\"/plan.html\">套餐与充值</a></li>"
                            "<li><a href=\"/skills.html\">技能市场</a></li></ul>");
}

// The callback and the invite code travel through the form as hidden fields, so the POST that
// follows carries them again without any state kept on the server. Escaping keeps a quote in
// either value from ending its attribute early, and the browser undoes it before sending. The
// visible invite line appears only when there is a code, the hidden field in both cases.
std::string login(const std::string& callback, const std::string& inviteCode) {
    std::string body = "<h1>登录 Quorvane</h1>";
    if (!inviteCode.empty()) {
        body += "<p class=\"note\">邀请码：<span id=\"invite\">" + htmlEscape(inviteCode) +
                "</span></p>";
    }
    body += "<form method=\"post\" action=\"/login.html\">"
            "<input type=\"hidden\" name=\"callback\" value=\"" +
            htmlEscape(callback) +
            "\">"
            "<input type=\"hidden\" name=\"inviteCode\" value=\"" +
            htmlEscape(inviteCode) +
            "\">"
            "<label for=\"username\">用户名</label>"
            "<input id=\"username\" name=\"username\" required autofocus autocomplete=\"username\">"
            "<button type=\"submit\">登录</button></form>";
    return page("登录 Quorvane", body);
}

std::string loginDone(const std::string& username) {
    return page("登录成功", "<h1>欢迎，" + htmlEscape(username) +
                                "！</h1><p class=\"note\">账户已就绪，请在 Quorvane "
                                "应用中点击登录。</p>");
}

// Without an account the page says that nobody is signed in and still lists the plans, so a
// missing or unknown key is no error here.
std::string plan(const std::optional<Account>& account) {
    std::string body = "<h1>套餐与充值</h1>";
    if (account) {
        body += "<p>账户：<span id=\"username\">" + htmlEscape(account->username) +
                "</span></p><p>余额：<span id=\"balance\">" + htmlEscape(account->balanceDisplay) +
                "</span> Token</p>";
    } else {
        body += "<p class=\"note\">未登录</p>";
    }
    body += "<ul><li>体验版：100 万 Token</li><li>标准版：1000 万 Token</li>"
            "<li>专业版：1 亿 Token</li></ul>"
            "<p class=\"note\">本地服务不收费，也不处理付款。</p>";
    return page("套餐与充值", body);
}

// An empty list gives an empty <ul> that keeps its id.
std::string skills(const std::vector<Skill>& skills) {
    std::string body = "<h1>技能市场</h1><ul id=\"skills\">";
    for (const auto& skill : skills) {
        // The name is encoded twice for two readers: percent-encoding makes it one part of the
        // link's path, and HTML escaping then makes the result fit the attribute. The order
        // matters, as the browser undoes the HTML layer first. A skill without a title shows its
        // name as the link text.
        body += "<li><a href=\"quorvane://skill/use/" +
                htmlEscape(text::percentEncode(skill.name)) + "\">" +
                htmlEscape(skill.title.empty() ? skill.name : skill.title) + "</a>";
        if (!skill.description.empty()) {
            body += " <span class=\"note\">" + htmlEscape(skill.description) + "</span>";
        }
        body += "</li>";
    }
    body += "</ul>";
    return page("技能市场", body);
}

// The message is shown as text, so markup inside it is displayed and not interpreted.
std::string error(const std::string& message) {
    return page("出错了", "<h1>出错了</h1><p id=\"error\">" + htmlEscape(message) + "</p>");
}

} // namespace qvservice::pages
