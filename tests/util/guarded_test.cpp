#include "util/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace varn::util {
namespace {

TEST(Guarded, AnExceptionInsideTheLockPoisonsTheValue) {
    Guarded<std::vector<int>> g;
    {
        auto l = g.lock();
        ASSERT_TRUE(l);
        (*l)->push_back(1);
    }
    EXPECT_THROW(
        {
            auto l = g.lock();
            (*l)->push_back(2);
            throw std::runtime_error("halfway");
        },
        std::runtime_error);
    EXPECT_TRUE(g.poisoned());
    EXPECT_FALSE(g.lock().has_value());
}

TEST(Guarded, AnExceptionOutsideTheLockDoesNot) {
    Guarded<int> g;
    try {
        {
            auto l = g.lock();
            **l = 5;
        }
        throw std::runtime_error("later");
    } catch (const std::exception&) {}
    EXPECT_FALSE(g.poisoned());
    // A lock taken while an exception is already in flight is not poisoned by it.
    try {
        throw std::runtime_error("outer");
    } catch (const std::exception&) {
        auto l = g.lock();
        ASSERT_TRUE(l);
    }
    EXPECT_FALSE(g.poisoned());
}

}  // namespace
}  // namespace varn::util
