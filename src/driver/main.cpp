/*
 * Opens missing standard streams before the run gets the arguments unchanged.
 */
#include "driver/run.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
  druvisk::open_missing_standard_streams();
  return druvisk::run(argc, argv);
}
