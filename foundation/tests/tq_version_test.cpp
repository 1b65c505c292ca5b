/*
 * Checks Version's printed forms, narrow and wide and through the stream operator, and its
 * accessibility rule over a table of pairs.
 */
#include "foundation/tq_version.h"

#include <gtest/gtest.h>

#include <sstream>

using telvinor::Version;

// Guards against a wrong current version or print form (the client reads it).
TEST(Version, PrintsWithPoints)
{
    EXPECT_EQ(telvinor::version_current.to_string(), "2.1.0");
    EXPECT_EQ(telvinor::version_unknown.to_string(), "0.0.0");
    EXPECT_EQ(telvinor::version_current_string, "2.1.0");
    EXPECT_EQ(telvinor::version_current_wstring, L"2.1.0");
    EXPECT_EQ(telvinor::version_current.to_wstring(), L"2.1.0");
    std::ostringstream out;
    out << Version{10, 0, 7};
    EXPECT_EQ(out.str(), "10.0.7");
}

// Guards against the compatibility rule admitting skipped releases.
TEST(Version, AccessibilityRule)
{
    struct Case {
        Version a, b;
        bool expected;
    };
    // By these answers a version is accessible from an equal one, or from one it leads by a single
    // patch, by one minor with patch 0, or by one major with minor and patch 0; 2.0.5 from 2.1.0
    // and 4.0.0 from 2.0.0 are not.
    const Case cases[] = {
        {{2, 1, 1}, {2, 1, 0}, true},  {{2, 1, 2}, {2, 1, 0}, false}, {{2, 1, 0}, {2, 1, 0}, true},
        {{2, 2, 0}, {2, 1, 7}, true},  {{2, 2, 1}, {2, 1, 7}, false}, {{3, 0, 0}, {2, 9, 9}, true},
        {{2, 0, 5}, {2, 1, 0}, false}, {{2, 1, 0}, {2, 1, 1}, false}, {{4, 0, 0}, {2, 0, 0}, false},
        {{3, 1, 0}, {2, 9, 9}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.a.is_accessible_from(c.b), c.expected) << c.a.to_string() << " from " << c.b.to_string();
}
