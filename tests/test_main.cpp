// Every suite's entry. A suite that sends HTTPS requests starts itself again as the client's helper
// (src/http/helper.h), as the program does: such a start makes the one request and runs no test.
#include <gtest/gtest.h>

#include "http/helper.h"

int main(int argc, char** argv) {
  if (http::is_helper_call(argc, argv)) return http::run_helper();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
