#pragma once
// A test that needs a tool, a font or a fixture the machine lacks: under CI that is a
// broken set-up and the test fails; on a developer's machine it is skipped, with a
// message that says so. CI means CI=true exactly, the rule tests/ci.sh gives the scripts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace pix::test {

inline bool underCi() {
    const char* v = std::getenv("CI");
    return v && std::string_view(v) == "true";
}

}  // namespace pix::test

// Ends the test when `present` is false: a failure under CI, a loud skip elsewhere.
#define PIX_REQUIRE(present, what)                                                            \
    if (present) {                                                                            \
    } else if (::pix::test::underCi())                                                        \
        FAIL() << "missing under CI: " << what;                                               \
    else                                                                                      \
        GTEST_SKIP() << "MISSING, test skipped (it would fail under CI=true): " << what
