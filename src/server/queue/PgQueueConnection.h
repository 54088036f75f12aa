// The shared queue's connection to PostgreSQL: statements with their values
// as parameters only (the statements are constants of the queue's sources),
// results read by row and column, transactions that roll back unless
// committed, and the tables made and upgraded by a schema version row.
#pragma once

#include "server/query/LibPq.h"

#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellora::pgqueue {

std::string StoreSource(const char* procedure);
// Raises kErrorQueueStore.
[[noreturn]] void Fail(const char* procedure, const std::string& description);

struct ClearResult {
    void operator()(PGresult* result) const;
};
using Result = std::unique_ptr<PGresult, ClearResult>;

// A statement parameter: text, bytes, or NULL.
struct Param {
    std::optional<std::string> Value;
    bool Binary = false;

    Param(std::string text) : Value(std::move(text)) {}            // NOLINT: a text is a parameter
    Param(const char* text) : Value(std::string(text)) {}          // NOLINT
    Param(std::int64_t number) : Value(std::to_string(number)) {}  // NOLINT
    Param(std::nullopt_t) {}                                       // NOLINT
    static Param Bytes(std::string bytes) {
        Param p(std::move(bytes));
        p.Binary = true;
        return p;
    }
};

// The text of `name`, or NULL when the element has no such attribute.
Param AttributeOrNull(const pugi::xml_node& node, const char* name);

// One connection for one operation; raises kErrorQueueStore when the server
// cannot be reached or refuses a statement.
class Connection {
public:
    explicit Connection(const std::string& conninfo);
    Result Run(const char* sql, const std::vector<Param>& params = {}, bool binaryResult = false);
    // Statements without parameters, several at once.
    void RunScript(const char* sql);
    void Begin() { Run("BEGIN"); }
    void Commit() { Run("COMMIT"); }
    // Quietly: after a failure the connection may be gone.
    void Rollback() noexcept;

private:
    struct Finish {
        void operator()(pg_conn* connection) const;
    };
    std::string OneLineError() const;

    std::unique_ptr<pg_conn, Finish> connection_;
};

// Rolls back unless committed.
class Transaction {
public:
    explicit Transaction(Connection& connection) : connection_(connection) { connection_.Begin(); }
    ~Transaction() {
        if (!done_) connection_.Rollback();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit() {
        connection_.Commit();
        done_ = true;
    }

private:
    Connection& connection_;
    bool done_ = false;
};

std::string Text(const Result& result, int row, int column);
bool IsNull(const Result& result, int row, int column);
std::string Bytes(const Result& result, int row, int column);
std::int64_t Number(const Result& result, int row, int column);
int Rows(const Result& result);
// True when the statement changed a row.
bool Changed(const Result& result);

// Creates or upgrades the tables, once per process and address; daemons
// starting together wait for each other on an advisory lock. Raises
// kErrorQueueStore for tables of a newer version.
void EnsureSchema(Connection& connection, const std::string& conninfo);

}  // namespace pellora::pgqueue
