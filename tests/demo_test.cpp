/*
 * Runs the archive generator and druvisk as child processes and checks their results against the
 * bundled demo archive: a fresh archive must equal it byte for byte, and splitting it must give
 * these five names and lines. Each test works in its own scratch folder.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"

namespace {

using testing_support::ScratchDir;

TEST(Demo, TheBundledArchiveIsWhatTheGeneratorMakes) {
  ScratchDir dir;
  const std::string made = dir / "demo.kwq";
  ASSERT_EQ(
      std::system(
          testing_support::shell_command(MAKE_DEMO_BINARY, testing_support::quoted(made)).c_str()),
      0);
  EXPECT_EQ(kwq::read_file(made), kwq::read_file(DEMO_ARCHIVE));
}

TEST(Demo, EveryRecordSplits) {
  ScratchDir dir;
  const testing_support::RunResult r =
      testing_support::run_druvisk({DEMO_ARCHIVE, "demo"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(dir.files(), (std::vector<std::string>{"demo0000.wav", "demo0001.wav", "demo0002.wav",
                                                   "demo0003.wav", "demo0004.wav"}));
  // Records start at multiples of 0x800: 0x5800 is 11 times 2048.
  EXPECT_EQ(testing_support::after_banner(r.out),
            "(offset:0x00000000) demo0000.wav ... 22050 Hz ok!\n"
            "(offset:0x00005800) demo0001.wav ... 44100 Hz ok!\n"
            "(offset:0x0000e800) demo0002.wav ... 11025 Hz ok!\n"
            "(offset:0x00010000) demo0003.wav ... 22050 Hz ok!\n"
            "(offset:0x00012800) demo0004.wav ... 37800 Hz ok!\n");
}

}  // namespace
