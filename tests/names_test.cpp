// Output names: the prefix's cut and the user's templates.
#include "driver/names.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "driver/pack_meter.hpp"
#include "driver/progress_meter.hpp"
#include "helpers.hpp"

namespace {

TEST(NameTemplate, OneConversionForTheNumber) {
  struct Case {
    const char* text;
    int index;
    const char* name;
  };
  const Case cases[] = {
      {"music_%03d.wav", 2, "music_002.wav"},
      {"%d.wav", 12345, "12345.wav"},
      {"a%5db", 42, "a   42b"},
      {"100%%_%02d.flac", 7, "100%_07.flac"},
      {"%%d_%d", 1, "%d_1"},
      {"out/%04d.wav", -2, "out/-002.wav"},
      {"%09d", 1, "000000001"},
      {"%a/%04d.wav", 3, "disc/0003.wav"},
      {"%a_%a%d", 1, "disc_disc1"},
      {"%%a%d", 2, "%a2"},
      {"%d%%%a", 2, "2%disc"},
  };
  for (const Case& c : cases) {
    druvisk::NameTemplate t;
    const char* problem = nullptr;
    ASSERT_TRUE(druvisk::read_name_template(c.text, t, problem)) << c.text << ": " << problem;
    t.archive = druvisk::archive_stem("old/disc.kwq");
    druvisk::OutputName name;
    ASSERT_TRUE(druvisk::format_template_name(name, t, c.index)) << c.text;
    EXPECT_STREQ(name, c.name) << c.text;
  }
}

// Anything after a "%" but the conversions is refused, as are templates with no conversion or
// more than one: the template never reaches printf as a format.
TEST(NameTemplate, AnythingElseIsRefused) {
  for (const char* text : {"%s.wav", "%n", "%x%d", "%5a%d", "%0a%d", "%a", "%A%d", "%10d", "%00d",
                           "%0d", "%-3d", "%ld", "%", "a%", "%d%d", "plain.wav", "%%", "%3%"}) {
    druvisk::NameTemplate t;
    const char* problem = nullptr;
    EXPECT_FALSE(druvisk::read_name_template(text, t, problem)) << text;
    EXPECT_NE(problem, nullptr) << text;
  }
}

// %a: the archive's file name without its folders and its last extension.
TEST(NameTemplate, TheArchivesName) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.kwq", "a"},   {"discs/b.kwq", "b"}, {"/x/y/c.tar.kwq", "c.tar"}, {"plain", "plain"},
      {".kwq", ".kwq"}, {"d/.e.kwq", ".e"},   {"dot.dir/f", "f"},          {"g.", "g"},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(druvisk::archive_stem(path), stem) << path;
  druvisk::NameTemplate t;
  const char* problem = nullptr;
  ASSERT_TRUE(druvisk::read_name_template("%%a%d", t, problem));
  EXPECT_FALSE(t.names_archive) << "%%a is text";
  ASSERT_TRUE(druvisk::read_name_template("x%a%d", t, problem));
  EXPECT_TRUE(t.names_archive);
  // A name the archive's makes too long does not fit.
  const std::string long_stem(druvisk::NAME_MAX_BYTES, 'a');
  t.archive = long_stem;
  druvisk::OutputName name;
  EXPECT_FALSE(druvisk::format_template_name(name, t, 1));
}

TEST(NameTemplate, ExtensionsWithoutCase) {
  EXPECT_TRUE(druvisk::has_extension("a.FLAC", ".flac"));
  EXPECT_TRUE(druvisk::has_extension(".flac", ".flac"));
  EXPECT_FALSE(druvisk::has_extension("a.wav", ".flac"));
  EXPECT_FALSE(druvisk::has_extension("flac", ".flac"));
}

// A clock the test moves by hand.
std::chrono::steady_clock::time_point fake_now;
std::chrono::steady_clock::time_point read_fake_clock() {
  return fake_now;
}

// The percentage comes once the record has taken a second, at most a few times a second, and is
// erased at the end: what remains on a terminal is the line without it.
TEST(ProgressMeter, ShownOnLongRecordsAndErased) {
  using namespace std::chrono_literals;
  testing_support::BytesSink kept;
  const druvisk::Progress progress{true};
  druvisk::ProgressMeter meter(kept, progress, read_fake_clock);
  const std::uint8_t piece[100] = {};
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(meter.begin({22050, 1, 16}, 1000));
  meter.put(piece);  // at once: nothing shown
  fake_now += 1100ms;
  meter.put(piece);  // 20 %
  fake_now += 100ms;
  meter.put(piece);  // too soon for another
  fake_now += 300ms;
  meter.put(piece);  // 40 %
  meter.end(400);
  const std::string shown = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(shown, "20%\b\b\b   \b\b\b40%\b\b\b   \b\b\b");
  EXPECT_EQ(kept.bytes.size(), 400u);

  // A short record shows nothing; nor does a run whose progress is not shown.
  ::testing::internal::CaptureStdout();
  meter.begin({22050, 1, 16}, 1000);
  meter.put(piece);
  meter.end(100);
  const druvisk::Progress hidden{false};
  druvisk::ProgressMeter quiet(kept, hidden, read_fake_clock);
  quiet.begin({22050, 1, 16}, 1000);
  fake_now += 5s;
  quiet.put(piece);
  quiet.end(100);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// The pack's meter is of the file read, which is read once; a run without shown progress shows
// none.
TEST(ProgressMeter, ThePacksIsOfTheFileRead) {
  using namespace std::chrono_literals;
  const std::vector<std::uint8_t> samples(1000, 0x40);
  std::uint8_t into[250];
  for (const bool shown : {true, false}) {
    druvisk::MemorySource file({22050, 1, 16}, samples);
    const druvisk::Progress progress{true};
    druvisk::MeteredSource metered(file, progress, shown, read_fake_clock);
    ::testing::internal::CaptureStdout();
    metered.read(into);  // at once: nothing shown
    fake_now += 1100ms;
    metered.read(into);  // 50 %
    fake_now += 300ms;
    metered.read(into);  // 75 %
    metered.erase();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              shown ? "50%\b\b\b   \b\b\b75%\b\b\b   \b\b\b" : "");
  }
}

}  // namespace
