// Inputs that the fuzz targets in fuzz/ found to break a contract, kept as
// ordinary tests so that the fault stays fixed in every build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "args.hpp"

namespace quarnet {
namespace {

// The library decides how to report an error by its name; an error for
// unexpected arguments once took the program's name as its own, so a program
// invoked under a name such as "CallForHelp" printed the help on standard
// output for a usage error, and under "RuntimeError" printed nothing.
TEST(FuzzRegressions, UnexpectedArgumentsAreAUsageErrorWhateverTheProgramIsCalled) {
  const std::vector<std::string> names = {
      "CallForHelp", "CallForAllHelp", "CallForVersion", "RuntimeError", "/opt/bin/CallForHelp",
      "ExtrasError", "Success"};
  const ParseResult reference = parse_command_line({"quarnet", "-k", "0", "host", "extra"});
  ASSERT_EQ(reference.kind, ParseResult::Kind::UsageError);
  ASSERT_NE(reference.error.find("extra"), std::string::npos) << reference.error;

  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const ParseResult r = parse_command_line({name, "-k", "0", "host", "extra"});
    EXPECT_EQ(r.kind, ParseResult::Kind::UsageError);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.error, reference.error);
  }
}

}  // namespace
}  // namespace quarnet
