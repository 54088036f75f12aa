// Libraries loaded on first use: a missing one, or a missing function, is
// named in the failure, so a request that needs it says what to install.
#include "common/SharedLibrary.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace pellora {
namespace {

std::string FailureOf(void (*load)()) {
    try {
        load();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no failure";
}

TEST(SharedLibraryTest, FailuresNameTheLibraryAndTheFunction) {
    const std::string missing = FailureOf([] { SharedLibrary absent("libpellora-absent.so.7"); });
    EXPECT_EQ(missing.rfind("The library libpellora-absent.so.7 cannot be loaded: ", 0), 0u) << missing;

    const std::string noFunction = FailureOf([] {
        const SharedLibrary zlib("libz.so.1");
        zlib.Symbol<void()>("pellora_no_such_function");
    });
    EXPECT_EQ(noFunction, "The library libz.so.1 has no function pellora_no_such_function");
}

TEST(SharedLibraryTest, AFunctionFoundIsTheLibrarysOwn) {
    const SharedLibrary zlib("libz.so.1");
    const auto version = zlib.Symbol<const char*()>("zlibVersion");
    EXPECT_EQ(std::string(version()).substr(0, 2), "1.");
}

}  // namespace
}  // namespace pellora
