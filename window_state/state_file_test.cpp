/*
 * Checks that the window-state reader accepts and rejects the right texts, that the writer's bytes
 * match stored files, and that the program's folder is resolved from the environment. The reader
 * tests mostly change one spot of a single valid text and compare the outcome with a table row, so
 * a failing row points at one rule. The writer tests compare with golden files and then read the
 * text back, which ties the two directions together. Files, links and pipes are made in a
 * temporary folder of the test's own; the folder test changes process-wide environment variables
 * and sets them back at its end.
 */
#include "window_state/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace quenlo::window_state {
namespace {

namespace fs = std::filesystem;

// The base text for the edits. Its exact spacing matters: edited() searches it for literal pieces
// such as "x": 10, and other tests cut it at offset 9, the length of {"main": with its trailing
// space, to get at the record alone.
const std::string kValid =
    R"({"main": {"width": 800, "height": 600, "x": 10, "y": 20, "prev_x": 1, "prev_y": 2, )"
    R"("maximized": false, "visible": true, "decorated": true, "fullscreen": false}})";

// Binary mode keeps the bytes as stored. A file that can't be opened yields an empty string, not
// an error, so a caller that needs the file has to check for that.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// kValid with `from` replaced by `to` (the first occurrence).
std::string edited(std::string_view from, std::string_view to) {
  std::string s = kValid;
  auto at = s.find(from);
  // A missing piece is recorded as a failure but doesn't stop the test, and the text comes back
  // unedited. Without the failure, a row that expects acceptance would pass while testing nothing.
  if (at == std::string::npos)
    ADD_FAILURE() << "fixture lacks " << from;
  else
    s.replace(at, from.size(), to);
  return s;
}

TEST(StateFileReader, AcceptsAValidRecord) {
  auto map = parse_window_state(kValid);
  ASSERT_TRUE(map) << map.error().message;
  ASSERT_EQ(map->size(), 1u);
  // Positional values in field order, so a field added in the middle of the record would shift
  // them. The two later fields are left out and take their defaults, true and no monitor, as a
  // text without those keys should read.
  WindowStateRecord expected{800, 600, 10, 20, 1, 2, false, true, true, false};
  EXPECT_EQ(map->at("main"), expected);
}

// Every rule of the reader, each as an edit of one valid file. A rule that is not
// enforced shows up as a file accepted that must not be (or the reverse).
TEST(StateFileReader, RulesAsEditsOfAValidFile) {
  struct Case {
    const char* name;
    std::string_view from;
    std::string_view to;
    bool accepted;
  };
  // Each edit leaves the rest of the text well formed where it can, so that only the rule in
  // question can reject it. The missing key goes together with its comma, and the rows that spoil
  // "main" open a second, valid record to keep the braces balanced. Limits come in pairs:
  // 4294967295 is accepted and 4294967296 is not. A number's spelling counts, not its value: 600.0
  // and 6e2 are both refused though they equal 600. In the bad label, 0xc3 starts a two-byte
  // sequence that 0x28 can't continue.
  const Case cases[] = {
      {"missing key", R"(, "prev_y": 2)", "", false},
      {"string for a number", R"("width": 800)", R"("width": "800")", false},
      {"negative width", R"("width": 800)", R"("width": -1)", false},
      {"width above u32", R"("width": 800)", R"("width": 4294967296)", false},
      {"width at u32 max", R"("width": 800)", R"("width": 4294967295)", true},
      {"fraction", R"("height": 600)", R"("height": 600.5)", false},
      {"integral float", R"("height": 600)", R"("height": 600.0)", false},
      {"exponent", R"("height": 600)", R"("height": 6e2)", false},
      {"x above i32", R"("x": 10)", R"("x": 2147483648)", false},
      {"x below i32", R"("x": 10)", R"("x": -2147483649)", false},
      {"x at i32 min", R"("x": 10)", R"("x": -2147483648)", true},
      {"x at i32 max", R"("x": 10)", R"("x": 2147483647)", true},
      {"huge integer", R"("y": 20)", R"("y": 99999999999999999999999)", false},
      {"null for a number", R"("y": 20)", R"("y": null)", false},
      {"bool for a number", R"("y": 20)", R"("y": true)", false},
      {"number for a bool", R"("visible": true)", R"("visible": 1)", false},
      {"string for a bool", R"("visible": true)", R"("visible": "true")", false},
      {"object for a number", R"("x": 10)", R"("x": {})", false},
      {"array for a number", R"("x": 10)", R"("x": [10])", false},
      {"duplicate key", R"("x": 10)", R"("x": 10, "x": 11)", false},
      // Unknown keys are skipped however often they come (another version's file).
      {"repeated unknown key", R"("x": 10)", R"("x": 10, "z": 1, "z": {"a": 2})", true},
      {"unknown scalar key", R"("x": 10)", R"("x": 10, "opacity": 0.5)", true},
      {"unknown nested key", R"("x": 10)",
       R"("x": 10, "later": {"a": [1, {"width": "no"}], "x": null})", true},
      {"trailing text", "}}", "}} x", false},
      {"trailing object", "}}", "}}{}", false},
      {"trailing white space", "}}", "}} \n\t\r ", true},
      {"record not an object", R"("main": {)", R"("main": 1, "other": {)", false},
      {"record is an array", R"("main": {)", R"("main": [], "other": {)", false},
      {"cut short", "}}", "}", false},
      {"comment", R"("x": 10)", R"("x": 10 /* c */)", false},
      {"invalid UTF-8 in a label", R"("main")", "\"m\xc3\x28n\"", false},
      {"binary byte between tokens", R"("x": 10)", "\"x\":\x01 10", false},
      {"non-ASCII label", R"("main")", "\"fen\xc3\xaatre\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = parse_window_state(edited(c.from, c.to));
    // EXPECT, not ASSERT, so one broken rule doesn't hide the rows after it. The error text is
    // looked up only when there is no map.
    EXPECT_EQ(map.has_value(), c.accepted) << (map ? "accepted" : map.error().message);
  }
}

// The keys added after the first ten. A file of an earlier version (without them) reads
// as "position known" and "no monitor"; a later key of an unexpected shape counts as
// absent instead of rejecting the file, since a later version may have changed it.
TEST(StateFileReader, LaterKeysAreTakenWhenWellFormed) {
  // The connector name is empty here, so the expected value also shows that an empty name is a
  // valid member and doesn't make the monitor count as absent.
  const MonitorRecord dell{"", "Dell Inc.", "U2720Q", 1920, 0, 3840, 2160, 2};
  const std::string dell_text =
      R"({"name": "", "manufacturer": "Dell Inc.", "model": "U2720Q", "x": 1920, "y": 0, )"
      R"("width": 3840, "height": 2160, "scale": 2})";
  // dell_text with one member changed.
  auto monitor = [&](std::string_view from, std::string_view to) {
    std::string s = dell_text;
    // `from` must occur in dell_text, or replace() throws on the position find() returns. Two
    // empty arguments are fine: the empty string is found at 0 and nothing is replaced.
    s.replace(s.find(from), from.size(), to);
    // Starts with the "fullscreen" member because the result takes that member's place in kValid;
    // without it the record would lack a required key and be rejected for that.
    return R"("fullscreen": false, "monitor": )" + s;
  };
  MonitorRecord fractional = dell;
  // 1.25 is exact in binary, so comparing the parsed scale with == is reliable.
  fractional.scale = 1.25;
  struct Case {
    const char* name;
    // Owns its text, since monitor() returns a temporary that a view would outlive.
    std::string to;  // replaces "fullscreen": false
    bool position_known;
    std::optional<MonitorRecord> monitor;
  };
  // One bad member drops the whole monitor, not just that member, and leaves the record standing.
  // A malformed "position_known" falls back to true. The last row gives "monitor" twice: unlike
  // the ten required keys, a later key may repeat, and the null that comes last wins.
  const Case cases[] = {
      {"an earlier version's file", R"("fullscreen": false)", true, std::nullopt},
      {"position unknown", R"("fullscreen": false, "position_known": false)", false, std::nullopt},
      {"position known", R"("fullscreen": false, "position_known": true)", true, std::nullopt},
      {"position_known of another type", R"("fullscreen": false, "position_known": 0)", true,
       std::nullopt},
      {"position_known an object", R"("fullscreen": false, "position_known": {"a": false})", true,
       std::nullopt},
      {"position_known an array", R"("fullscreen": false, "position_known": [false])", true,
       std::nullopt},
      {"a monitor", monitor("", ""), true, dell},
      {"no monitor", R"("fullscreen": false, "monitor": null)", true, std::nullopt},
      {"a fractional scale", monitor(R"("scale": 2)", R"("scale": 1.25)"), true, fractional},
      {"members in another order, unknown ones skipped",
       R"("fullscreen": false, "monitor": {"scale": 2, "height": 2160, "width": 3840, "y": 0, )"
       R"("x": 1920, "model": "U2720Q", "manufacturer": "Dell Inc.", "refresh": 60, )"
       R"("edid": {"serial": [1, 2]}, "name": ""})",
       true, dell},
      {"a string for a number", monitor(R"("width": 3840)", R"("width": "3840")"), true,
       std::nullopt},
      {"a number for a string", monitor(R"("model": "U2720Q")", R"("model": 7)"), true,
       std::nullopt},
      {"null for a member", monitor(R"("model": "U2720Q")", R"("model": null)"), true,
       std::nullopt},
      {"a negative width", monitor(R"("width": 3840)", R"("width": -1)"), true, std::nullopt},
      {"x beyond 32 bits", monitor(R"("x": 1920)", R"("x": 2147483648)"), true, std::nullopt},
      {"a fractional x", monitor(R"("x": 1920)", R"("x": 1920.5)"), true, std::nullopt},
      {"a zero scale", monitor(R"("scale": 2)", R"("scale": 0)"), true, std::nullopt},
      {"an object for a member", monitor(R"("name": "")", R"("name": {})"), true, std::nullopt},
      {"monitor a string", R"("fullscreen": false, "monitor": "DP-1")", true, std::nullopt},
      {"monitor an array", R"("fullscreen": false, "monitor": [1, 2])", true, std::nullopt},
      {"a later null replaces a monitor",
       monitor("", "") + R"(, "monitor": null, "position_known": false)", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = parse_window_state(edited(R"("fullscreen": false)", c.to));
    ASSERT_TRUE(map) << map.error().message;
    // The monitor object has its own "width" (3840) and "x" (1920). The record's width must still
    // be 800 below, so a nested member can't be taken for one of the record's.
    const WindowStateRecord& r = map->at("main");
    EXPECT_EQ(r.position_known, c.position_known);
    EXPECT_EQ(r.monitor, c.monitor);
    // The ten keys are read as ever.
    EXPECT_EQ(r.width, 800u);
    EXPECT_EQ(r.prev_y, 2);
  }
  // The ten keys keep their rules next to the later ones.
  EXPECT_FALSE(parse_window_state(
      edited(R"("fullscreen": false)", R"("fullscreen": false, "monitor": null, "x": 3)")));
}

TEST(StateFileReader, WholeFileShapes) {
  struct Case {
    const char* name;
    std::string text;
    // Zero and nothing differ: "{}" is a valid file with 0 records, while an empty text is no file
    // at all.
    std::optional<size_t> records;  // nothing: rejected
  };
  // Records are joined by cutting kValid: dropping its last character leaves the outer object
  // open, and substr(9) gives the record plus the brace that closes that object again.
  const Case cases[] = {
      {"empty object", "{}", 0},
      {"empty object with space", " \n{ }\n", 0},
      {"empty text", "", std::nullopt},
      {"top-level array", "[]", std::nullopt},
      {"top-level number", "5", std::nullopt},
      {"top-level null", "null", std::nullopt},
      {"two records", kValid.substr(0, kValid.size() - 1) + ", \"b\": " + kValid.substr(9), 2},
      {"duplicate label", kValid.substr(0, kValid.size() - 1) + ", \"main\": " + kValid.substr(9),
       1},
      // One good record does not save a file with one bad one.
      {"one bad of two", kValid.substr(0, kValid.size() - 1) + ", \"b\": {\"width\": 1}}",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = parse_window_state(c.text);
    // Once this holds, a parsed map implies an expected count, which the dereference below relies
    // on.
    ASSERT_EQ(map.has_value(), c.records.has_value()) << (map ? "accepted" : map.error().message);
    if (map) {
      EXPECT_EQ(map->size(), *c.records);
    }
  }
}

// A label given twice keeps the last of its records, as a JSON object's repeated member
// does for most readers; every record must still be valid, the replaced one too.
TEST(StateFileReader, TheLastRecordOfALabelWins) {
  // The width marks which record was kept, since the other required keys are the same in every
  // one. `extra` has to bring its own leading comma.
  auto record = [](int width, std::string_view extra = "") {
    return "{\"width\": " + std::to_string(width) +
           R"(, "height": 600, "x": 10, "y": 20, "prev_x": 1, "prev_y": 2, "maximized": false, )"
           R"("visible": true, "decorated": true, "fullscreen": false)" +
           std::string(extra) + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::map<std::string, uint32_t>> widths;  // nothing: rejected
  };
  const Case cases[] = {
      {"twice",
       "{\"main\": " + record(800) + ", \"main\": " + record(900) + "}",
       {{{"main", 900}}}},
      {"three times, another label between",
       "{\"main\": " + record(800) + ", \"b\": " + record(5) + ", \"main\": " + record(900) +
           ", \"main\": " + record(1000) + "}",
       {{{"main", 1000}, {"b", 5}}}},
      {"the later one has unknown keys",
       "{\"main\": " + record(800) + ", \"main\": " + record(900, R"(, "tabs": 1, "tabs": 2)") +
           "}",
       {{{"main", 900}}}},
      {"the replaced one is invalid", "{\"main\": {\"width\": 1}, \"main\": " + record(900) + "}",
       std::nullopt},
      {"the last one is invalid", "{\"main\": " + record(800) + ", \"main\": {\"width\": 1}}",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = parse_window_state(c.text);
    ASSERT_EQ(map.has_value(), c.widths.has_value()) << (map ? "accepted" : map.error().message);
    if (!map) continue;
    std::map<std::string, uint32_t> widths;
    // Comparing whole maps of label to width catches a lost or surplus label as well as the wrong
    // winner.
    for (const auto& [label, r] : *map) widths[label] = r.width;
    EXPECT_EQ(widths, *c.widths);
  }
}

// Hostile files are refused whole and fast; none may crash or take long.
TEST(StateFileReader, RefusesHugeAndDeepInput) {
  // About 200,000 bytes, well under the size limit, and the brackets balance, so depth is the only
  // ground for refusal. The top object is level 1 and the record level 2, so the 15th bracket is
  // the first past the bound of 16; the eight brackets accepted further down reach only level 10.
  std::string deep = edited(
      R"("x": 10)", R"("x": 10, "u": )" + std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_FALSE(parse_window_state(deep));
  std::string deep_objects;
  // Nothing here is ever closed. A recursive reader with no bound would descend 50,000 levels
  // before it met the end of the text.
  for (int i = 0; i < 50000; ++i) deep_objects += "{\"a\":";
  EXPECT_FALSE(parse_window_state(deep_objects));
  // Within the depth bound an unknown key may nest.
  EXPECT_TRUE(parse_window_state(edited(R"("x": 10)", R"("x": 10, "u": [[[[[[[[1]]]]]]]])")));

  // An unknown string key would be skipped at a normal length. The padding alone equals the limit,
  // so the text around it takes the total over.
  std::string huge =
      edited(R"("x": 10)", R"("x": 10, "pad": ")" + std::string(kMaxStateFileSize, 'p') + "\"");
  EXPECT_FALSE(parse_window_state(huge));
  std::string binary(4096, '\0');
  // 131 is odd, so the products run through all 256 byte values before repeating; the 4096 bytes
  // hold each value 16 times, starting with a zero byte.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 131) & 0xff);
  EXPECT_FALSE(parse_window_state(binary));
}

TEST(StateFileWriter, MatchesTheGoldenFileByteForByte) {
  WindowStateMap map;
  // The numbers include the ends of the signed and unsigned 32-bit ranges, and the model name has
  // quotes to be escaped. One record carries a monitor and the other an unknown position, so both
  // later keys are seen away from their defaults.
  map["main"] = {2880, 1800, -1440, 25, 0, INT32_MIN, true, false, true, false};
  map["main"].monitor =
      MonitorRecord{"DP-1", "Dell Inc.", "U2720Q \"4K\"", -3840, 0, 3840, 2160, 2};
  map["settings"] = {UINT32_MAX, 1, INT32_MAX, 0, 10, 20, false, true, false, true};
  map["settings"].position_known = false;
  std::string golden =
      read_file(fs::path(QUENLO_SOURCE_DIR) / "window_state/testdata/two_windows.json");
  // Tells a missing golden file apart from a wrong layout, as read_file() returns an empty string
  // for both a missing and an empty file.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(serialize_window_state(map), golden);
  EXPECT_EQ(serialize_window_state({}),
            read_file(fs::path(QUENLO_SOURCE_DIR) / "window_state/testdata/empty.json"));

  // And the reader takes back exactly what the writer made.
  auto back = parse_window_state(golden);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, map);
}

TEST(StateFileWriter, DropsUnknownKeysAndKeepsOddLabels) {
  auto read =
      parse_window_state(edited(R"("x": 10)", R"("x": 10, "opacity": 0.5, "tabs": [1, 2])"));
  ASSERT_TRUE(read);
  std::string written = serialize_window_state(*read);
  EXPECT_EQ(written.find("opacity"), std::string::npos);
  EXPECT_EQ(written.find("tabs"), std::string::npos);
  // Reading the written text gives an equal map, so dropping the unknown keys cost nothing else.
  // value() throws if the text is rejected, which also fails the test.
  EXPECT_EQ(parse_window_state(written).value(), *read);

  // Labels that need escaping survive a write and a read.
  WindowStateMap odd;
  // The record is all defaults, which is_fresh() counts as no saved state; it must still be
  // written and read back under its label.
  odd["quote\" back\\slash\nnew line\x01"] = WindowStateRecord{};
  // Six different numbers, so two fields swapped between writer and reader would show.
  odd["fen\xc3\xaatre"] = WindowStateRecord{1, 2, 3, 4, 5, 6, true, true, true, true};
  auto again = parse_window_state(serialize_window_state(odd));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, odd);
}

// Gives each test an empty folder of its own under /tmp, so file names can't clash between tests
// or parallel runs.
class StateFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, not a pointer to a literal: mkdtemp writes the generated name over the six X's in
    // place.
    char tmpl[] = "/tmp/state_file_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
  }
  // Runs even when SetUp failed; m_dir is then an empty path, and there is nothing to remove.
  void TearDown() override { fs::remove_all(m_dir); }
  fs::path m_dir;
};

TEST_F(StateFileOnDisk, ReadsRegularFilesOnly) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next line reads it.
  std::ofstream(m_dir / "good.json") << kValid;
  EXPECT_TRUE(read_window_state_file(m_dir / "good.json"));
  EXPECT_FALSE(read_window_state_file(m_dir / "missing.json"));
  fs::create_directory(m_dir / "folder.json");
  EXPECT_FALSE(read_window_state_file(m_dir / "folder.json"));
  // A FIFO would block a plain open-and-read forever.
  ASSERT_EQ(::mkfifo((m_dir / "fifo.json").c_str(), 0600), 0);
  EXPECT_FALSE(read_window_state_file(m_dir / "fifo.json"));
  // A link is not followed, even to a valid file.
  { std::ofstream(m_dir / "real.json") << "{}"; }
  // Shows that the target reads well by itself, so the refusal below is down to the link.
  ASSERT_TRUE(read_window_state_file(m_dir / "real.json"));
  // A relative target is resolved from the link's own folder, so this points at the real file
  // beside it and doesn't dangle.
  fs::create_symlink("real.json", m_dir / "link.json");
  EXPECT_FALSE(read_window_state_file(m_dir / "link.json"));
  // A file over the limit is refused by its size, unread.
  {
    std::ofstream big(m_dir / "big.json", std::ios::binary);
    big << "{}";
    // Seeking past the end and writing one byte sets the size to 1048576 + 10 + 1 = 1048587
    // without writing the gap, which reads as zero bytes.
    big.seekp(static_cast<std::streamoff>(kMaxStateFileSize) + 10);
    big << ' ';
  }
  auto big = read_window_state_file(m_dir / "big.json");
  ASSERT_FALSE(big);
  // The zero bytes in the gap would make the parser refuse the content too, so the message is what
  // proves the size check did it.
  EXPECT_NE(big.error().message.find("too large"), std::string::npos);
}

// The folder of the program's files follows the XDG rules.
TEST(AppDataDirectory, FollowsXdgDataHome) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  Saved saved[] = {{"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}};
  for (auto& s : saved) {
    // Copied into a string, since the pointer from getenv may not survive the setenv calls below.
    if (const char* v = std::getenv(s.name)) s.value = v;
  }
  struct Case {
    const char* name;
    // A null pointer and "" are separate cases: a variable that is set but empty has to be ignored
    // just like an unset one.
    const char* xdg;                      // nullptr: unset
    const char* home;                     // nullptr: unset
    std::optional<std::string> expected;  // nothing: from the user database
  };
  const Case cases[] = {
      {"absolute XDG_DATA_HOME", "/data/x", "/home/u", "/data/x/com.quenlo.desktop"},
      {"relative XDG_DATA_HOME is ignored", "rel/x", "/home/u",
       "/home/u/.local/share/com.quenlo.desktop"},
      {"empty XDG_DATA_HOME is ignored", "", "/home/u", "/home/u/.local/share/com.quenlo.desktop"},
      {"unset XDG_DATA_HOME", nullptr, "/home/u", "/home/u/.local/share/com.quenlo.desktop"},
      {"no HOME either", nullptr, nullptr, std::nullopt},
      {"relative HOME is not used", nullptr, "rel/home", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.xdg ? ::setenv("XDG_DATA_HOME", c.xdg, 1) : ::unsetenv("XDG_DATA_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    auto dir = app_data_directory("com.quenlo.desktop");
    // The rows without a usable HOME pass only if the account running the test has a home folder
    // in the user database; otherwise the call returns an error.
    ASSERT_TRUE(dir) << dir.error().message;
    if (c.expected) {
      EXPECT_EQ(dir->string(), *c.expected);
    } else {
      // The home folder from the user database differs between machines, so only the shape is
      // checked. Being absolute rules out a path built from the relative HOME.
      EXPECT_TRUE(dir->is_absolute());
      EXPECT_EQ(dir->filename(), "com.quenlo.desktop");
    }
  }
  // A variable that was unset before is removed again instead of being left as an empty string.
  for (auto& s : saved) s.value ? ::setenv(s.name, s.value->c_str(), 1) : ::unsetenv(s.name);
}

}  // namespace
}  // namespace quenlo::window_state
