/*
 * Holds the program's one runtime, built on first call, with two workers.
 */
#include "support/test_runtime.hpp"

namespace quarnet::testing {

runtime::Runtime& test_runtime() {
  static runtime::Runtime runtime(2);
  return runtime;
}

}  // namespace quarnet::testing
