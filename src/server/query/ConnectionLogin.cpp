#include "server/query/ConnectionLogin.h"

#include "common/WipeSecret.h"

#include <cctype>
#include <utility>

namespace pellora {
namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool NeedsQuotes(std::string_view value) {
    // Readers of these strings trim plain values, so outer white space of
    // any kind needs the quotes as much as the separators do.
    return value.find_first_of(";=\"'") != std::string_view::npos ||
           (!value.empty() && (IsSpace(value.front()) || IsSpace(value.back())));
}

// Appends `value` in place, so that no temporary string holds a password.
void AppendValue(std::string& out, std::string_view value) {
    if (!NeedsQuotes(value)) {
        out += value;
        return;
    }
    out += '"';
    for (const char c : value) {
        out += c;
        if (c == '"') out += '"';
    }
    out += '"';
}

void AppendKey(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += '=';
    AppendValue(out, value);
    out += ';';
}

}  // namespace

ConnectionLogin::~ConnectionLogin() { WipeSecretBuffer(Password); }

ConnectionLogin IntegratedLogin(std::string server) {
    ConnectionLogin login;
    login.Server = std::move(server);
    login.Database = "master";
    login.Integrated = true;
    return login;
}

ConnectionLogin SqlLogin(std::string server, std::string user, std::string password) {
    ConnectionLogin login;
    login.Server = std::move(server);
    login.User = std::move(user);
    login.Password = std::move(password);
    WipeSecretBuffer(password);
    return login;
}

std::string QuoteConnectionValue(std::string_view value) {
    std::string out;
    AppendValue(out, value);
    return out;
}

std::string OleDbConnectionString(const ConnectionLogin& login) {
    std::string out;
    // Room for every value quoted: growing would leave copies of the
    // password behind in memory that is freed without being cleared.
    out.reserve(128 + 2 * (login.Server.size() + login.Database.size() + login.User.size() + login.Password.size()));
    out += "Provider=SQLOLEDB.1;";
    if (login.Integrated) {
        out += "Integrated Security=SSPI;Persist Security Info=False;";
    } else {
        AppendKey(out, "Password", login.Password);
        out += "Persist Security Info=True;";
        AppendKey(out, "User ID", login.User);
    }
    if (!login.Database.empty()) AppendKey(out, "Initial Catalog", login.Database);
    out += "Data Source=";
    AppendValue(out, login.Server);
    return out;
}

}  // namespace pellora
