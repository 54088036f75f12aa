// Helpers of the format tests: row sets written as tables, and catching the
// PelloraError an action raises.
#pragma once

#include "support/CaughtError.h"

#include "common/Error.h"
#include "server/results/RowSet.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellora::test {

using Value = std::optional<std::string>;  // nullopt is NULL
inline const Value kNull = std::nullopt;

inline RowSet MakeRows(std::initializer_list<std::pair<std::string, ColumnKind>> columns,
                       std::initializer_list<std::vector<Value>> rows) {
    RowSet set;
    for (const auto& [name, kind] : columns) set.AddColumn(Column{name, kind});
    for (const auto& row : rows) {
        for (const Value& value : row) {
            if (value) set.AppendValue(*value);
            else set.AppendNull();
        }
        set.EndRow();
    }
    return set;
}

}  // namespace pellora::test
