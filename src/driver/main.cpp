#include "driver/run.hpp"

int main(int argc, char** argv) {
  return druvisk::run(argc, argv);
}
