// The failure an action raises, for tests that check number, source and text.
#pragma once

#include "common/Error.h"

#include <gtest/gtest.h>

#include <functional>

namespace pellora::test {

// Runs `action` and returns the PelloraError it raises; fails the test when it raises none.
inline PelloraError CaughtError(const std::function<void()>& action) {
    try {
        action();
    } catch (const PelloraError& error) {
        return error;
    }
    ADD_FAILURE() << "no PelloraError raised";
    return PelloraError(0, "", "");
}

}  // namespace pellora::test
