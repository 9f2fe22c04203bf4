// The name of a parameterised case, made from its "what" text: letters and digits kept, anything
// else an underscore, so that a failing case reads as what it is.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace plyra::testing {

template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name = info.param.what;
    for (char& ch : name) {
        ch = std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
    }
    return name;
}

}  // namespace plyra::testing
