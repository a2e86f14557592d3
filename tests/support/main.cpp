#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

// However a test is started, it moves into its sandbox before it can open a socket.
int main(int argc, char** argv) {
  std::string sandbox = KELO_SANDBOX;
  std::vector<char*> command = {sandbox.data()};
  command.insert(command.end(), argv, argv + argc + 1);

  testing::InitGoogleMock(&argc, argv);
  if (std::getenv("KELO_ISOLATED") || GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  execv(command.front(), command.data());
  std::perror(command.front());
  return EXIT_FAILURE;
}
