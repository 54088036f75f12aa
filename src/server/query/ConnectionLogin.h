// Who MSSQL logs in as and where: the server the request names and either
// the database's integrated login or an SQL login. The clients are reached
// from these values themselves (MapConnection); the OLE DB connection string
// is only written from them, for the settings and the configuration program.
#pragma once

#include <string>
#include <string_view>

namespace pellora {

struct ConnectionLogin {
    std::string Server;    // the request's server; the data source unless DataSource is set
    std::string Database;  // the initial database; empty: the login's default
    bool Integrated = false;
    std::string User;      // an SQL login's user and password
    std::string Password;

    // Clears the password before its memory is given back. Declaring it also
    // turns moves into copies, so no moved-from string keeps the password in
    // its buffer: every copy clears its own.
    ~ConnectionLogin();
};

// The integrated login on `server`, starting in master as SQL Server's
// trusted connection does.
ConnectionLogin IntegratedLogin(std::string server);
// An SQL login on `server`, starting in the login's default database.
ConnectionLogin SqlLogin(std::string server, std::string user, std::string password);

// A value as OLE DB connection strings carry it: enclosed in double quotes
// (inner ones doubled) when it holds ";", "=", a quote or outer white space.
std::string QuoteConnectionValue(std::string_view value);

// The OLE DB connection string of `login`. It holds the password: it is for
// showing or storing the login where the settings need the text, never for
// reaching a database.
std::string OleDbConnectionString(const ConnectionLogin& login);

}  // namespace pellora
