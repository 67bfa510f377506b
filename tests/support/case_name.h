// The name of a table case in a parameterised test: its `name` field.
#pragma once

#include <string>

namespace imgbatch::testing {

// Names each case of a parameterised test by its row's `name` field:
// INSTANTIATE_TEST_SUITE_P(Table, SomeTest, ::testing::Values(...), CaseName()).
struct CaseName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    return std::string(info.param.name);
  }
};

}  // namespace imgbatch::testing
