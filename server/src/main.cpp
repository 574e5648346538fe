#include <fmt/format.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    fmt::print("tarvo {}\n", TARVO_VERSION);
    return 0;
  }
  fmt::print("tarvo {}\n", TARVO_VERSION);
  return 0;
}
