// Names each case of a parameterised test by its `name` member:
// INSTANTIATE_TEST_SUITE_P(Table, Suite, ::testing::Values(...),
//                          test::ParamName());
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace test {

struct ParamName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return std::string(info.param.name);
    }
};

}  // namespace test
