/*
 * Loads libpq once, on the first call to Pq, and opens sessions through it from keyword pairs,
 * clearing the pairs' values afterwards.
 */
#include "server/query/LibPq.h"

#include "common/WipeSecret.h"

#include <vector>

namespace pellora {

const LibPq& Pq() {
    static const LibPq library;
    return library;
}

PGconn* ConnectWithKeywords(ConnectionKeys& keys) {
    std::vector<const char*> names;
    std::vector<const char*> values;
    for (const auto& [name, value] : keys) {
        names.push_back(name.c_str());
        values.push_back(value.c_str());
    }
    // libpq finds the end of the arrays by a null name.
    names.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* connection = Pq().PQconnectdbParams(names.data(), values.data(), 0);
    for (auto& [name, value] : keys) WipeSecret(value);
    return connection;
}

}  // namespace pellora
