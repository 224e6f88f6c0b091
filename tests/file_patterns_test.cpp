// Wildcards in the files to pack: matched as a shell matches names, and on Windows, where cmd.exe
// leaves them to the program, expanded by the tool.
#include "platform/file_patterns.hpp"

#include <gtest/gtest.h>

#include <string>

#include "helpers.hpp"

namespace {

TEST(FilePatterns, MatchAsAShellMatchesNames) {
  struct Case {
    const char* name;
    const char* pattern;
    bool matches;
  };
  const Case cases[] = {
      {"demo0003.wav", "demo*.wav", true},
      {"demo.wav", "demo*.wav", true},
      {"demo0003.wavx", "demo*.wav", false},
      {"xdemo0003.wav", "demo*.wav", false},
      {"demo0003.wav", "demo????.wav", true},
      {"demo003.wav", "demo????.wav", false},
      {"a.wav.wav", "*.wav", true},
      {"ab", "a*b*", true},
      {"abcbxd", "a*b?d", true},
      {"abcbd", "a*b?d", false},
      {".hidden.wav", "*.wav", false},
      {".hidden.wav", ".*.wav", true},
      {"\xc3\xa9t\xc3\xa9.wav", "?t?.wav", true},  // a character is its UTF-8 sequence
      {"\xc3\xa9t\xc3\xa9.wav", "??t??.wav", false},
      {"x.wav", "x.wav", true},
      {"", "*", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(druvisk::matches_file_pattern(c.name, c.pattern), c.matches)
        << c.name << " against " << c.pattern;
  }
}

#ifdef _WIN32
// cmd.exe passes `demo*.wav` as it stands: the files are the split's, in the order of their
// names, so NEW is the demo again; a pattern that matches nothing is refused by name.
TEST(FilePatterns, TheToolExpandsThemOnWindows) {
  testing_support::ScratchDir dir;
  ASSERT_EQ(testing_support::run_druvisk({"-q", DEMO_ARCHIVE, "demo"}, dir.path()).status, 0);
  ASSERT_EQ(testing_support::run_druvisk({"-q", DEMO_ARCHIVE, "other"}, dir.path()).status, 0);
  const testing_support::RunResult packed = testing_support::run_druvisk(
      {"-q", "--pack=star.kwq", std::string("--base=") + DEMO_ARCHIVE, "demo*.wav"}, dir.path());
  EXPECT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(kwq::read_file(dir / "star.kwq"), kwq::read_file(DEMO_ARCHIVE));
  const testing_support::RunResult none =
      testing_support::run_druvisk({"-q", "--pack=none.kwq", "nothing*.wav"}, dir.path());
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("nothing*.wav"), std::string::npos) << none.err;
}
#endif

}  // namespace
