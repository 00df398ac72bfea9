#include "screen_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Out = FixedText<4096>;

std::string Shown(std::string_view text, size_t room) {
  Out out;
  AddForScreen(text, room, out);
  return std::string(out.view());
}

std::string Fitted(std::initializer_list<ScreenPart> parts, size_t columns) {
  Out out;
  FitForScreen(std::span<const ScreenPart>(parts.begin(), parts.size()), columns, out);
  return std::string(out.view());
}

// True for valid UTF-8 (shortest forms, no surrogates, nothing past U+10FFFF) in which no control
// character but the line feed occurs: what a terminal can be handed without acting on it.
bool SafeForScreen(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\n') || b == 0x7F)
        return false;
      ++i;
      continue;
    }
    size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (b < 0xC2 || b > 0xF4 || i + n > text.size())
      return false;
    uint32_t c = b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80)
        return false;
      c = (c << 6) | (next & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || (c >= 0x80 && c < 0xA0))
      return false;
    i += n;
  }
  return true;
}

// The names the cases use, by what they hold.
const std::string kAccents = "d\xc3\xa9j\xc3\xa0/vu.bin";                          // déjà/vu.bin
const std::string kWide = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae.bin";  // 日本語の.bin
const std::string kMarks = "cafe\xcc\x81-au-lait-cre\xcc\x80me.bin";  // with combining accents
const std::string kControls = "x\x1b[2J\x1b[H\x1b]0;title\x07\r\n.bin";
const std::string kInvalid = "a\xff\xc0\x80\xed\xa0\x80\xe2\x82.bin";

TEST(ScreenColumns, CountsWhatATerminalShows) {
  struct Case {
    std::string text;
    size_t columns;
  };
  const Case cases[] = {
      {"target.bin", 10},
      {kAccents, 11},
      {kWide, 12},              // four characters of two columns
      {"\xef\xbc\xa1", 2},      // a fullwidth letter
      {"\xf0\x9f\x98\x80", 2},  // an emoji
      {kMarks, 22},             // a combining mark takes no column
      {"\x1b", 4},              // \033
      {"\r\n\a", 6},            // \r \n \a
      {"\x7f", 4},              // \177
      {"\xc2\x9b", 8},          // a C1 control: \302\233
      {"\xff", 4},              // no UTF-8 at all
      {"\xe2\x82", 8},          // a sequence cut short
      {"\xed\xa0\x80", 12},     // a surrogate
      {"\xc0\x80", 8},          // an overlong form
      {"C:\\dir\\a.bin", 12},   // a backslash stands for itself
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScreenColumns(c.text), c.columns) << c.text;
    EXPECT_EQ(ScreenColumns(Shown(c.text, 1000)), c.columns) << "shown as counted: " << c.text;
  }
}

// Nothing in a name reaches a terminal as a control: each byte of a control character and each
// byte that is not UTF-8 is shown escaped; the rest of the name as it is.
TEST(AddForScreen, EscapesControlsAndBytesThatAreNoText) {
  struct Case {
    std::string name, shown;
  };
  const Case cases[] = {
      {kControls, "x\\033[2J\\033[H\\033]0;title\\a\\r\\n.bin"},
      {"\b\t\v\f", "\\b\\t\\v\\f"},
      {std::string("a\0b", 3), "a\\000b"},
      {"\x01\x1f\x7f", "\\001\\037\\177"},
      {"\xc2\x9b"
       "2J\xc2\x85",
       "\\302\\2332J\\302\\205"},  // C1 controls, CSI among them
      {"\x9b"
       "2J",
       "\\2332J"},  // a lone byte of the C1 range
      {kInvalid, "a\\377\\300\\200\\355\\240\\200\\342\\202.bin"},
      {"\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},  // past the C1 controls: text
      {kAccents, kAccents},
      {kWide, kWide},
      {kMarks, kMarks},
      {"C:\\dir\\a.bin", "C:\\dir\\a.bin"},
  };
  for (const Case& c : cases) {
    std::string shown = Shown(c.name, 1000);
    EXPECT_EQ(shown, c.shown);
    EXPECT_TRUE(SafeForScreen(shown)) << shown;
  }
}

// A name too long for its room keeps its start and its end, never parting a character: a UTF-8
// sequence, an escape, a double-width character or a character and its combining marks.
TEST(AddForScreen, ShortensInTheMiddleAtCharacters) {
  struct Case {
    std::string name;
    size_t room;
    std::string shown;
  };
  const Case cases[] = {
      {"target.bin", 10, "target.bin"},
      {"images/very/deep/target.bin", 15, "images...et.bin"},
      {"images/very/deep/target.bin", 4, "imag"},  // no room for both ends
      {kAccents, 7, "d\xc3\xa9...in"},
      {"abcdefgh/\xc3\xa9\xc3\xa9\xc3\xa9", 9, "abc...\xc3\xa9\xc3\xa9\xc3\xa9"},  // an end of ééé
      {kWide, 10, "\xe6\x97\xa5\xe6\x9c\xac...bin"},                               // 日本...bin
      {kWide, 9,
       "\xe6\x97\xa5....bin"},  // 日....bin: the column the start cannot use goes to the end
      {kWide, 1, ""},           // not even one character fits
      {kMarks, 11, "cafe\xcc\x81....bin"},      // café....bin
      {kMarks, 15, "cafe\xcc\x81-a...me.bin"},  // the end leaves out è whole, its mark too
      {"ab\x1b"
       "cdefghijkl",
       8, "ab...jkl"},  // the escape did not fit the start whole
      {"abcdefghijkl\x1b"
       "k",
       12, "abcde...k"},  // nor the end
      {"abcdefghijkl\x1b"
       "k",
       13, "abcde...\\033k"},
  };
  for (const Case& c : cases) {
    std::string shown = Shown(c.name, c.room);
    EXPECT_EQ(shown, c.shown) << c.name << " in " << c.room;
    EXPECT_LE(ScreenColumns(shown), c.room);
  }
}

// However narrow the room, what is shown fits it and is safe for a terminal.
TEST(AddForScreen, FitsAnyRoomSafely) {
  const std::string names[] = {
      "images/very/deep/target.bin", kAccents, kWide, kMarks, kControls, kInvalid};
  for (const std::string& name : names) {
    for (size_t room = 0; room <= 40; ++room) {
      std::string shown = Shown(name, room);
      EXPECT_LE(ScreenColumns(shown), room) << name << " in " << room;
      EXPECT_TRUE(SafeForScreen(shown)) << name << " in " << room;
      // Only what a character or an escape too wide for the rest leaves: 3 columns at most.
      if (room >= 5) {
        EXPECT_GE(ScreenColumns(shown), std::min(ScreenColumns(name), room - 3))
            << "room left unused: " << name << " in " << room;
      }
    }
  }
  // Storage that ends first takes whole characters only.
  FixedText<5> small;
  AddForScreen(kWide, 100, small);
  EXPECT_EQ(small.view(), "\xe6\x97\xa5");
  EXPECT_TRUE(small.overflow);
}

// A message fits the terminal on one row, its name shortened, as long as the name keeps 16
// columns; past that it is broken at blanks onto indented rows.
TEST(FitForScreen, OneRowWhileTheNameKeepsItsRoomElseRowsAtBlanks) {
  const std::string deep = "a-directory-with-a-rather-long-name/and-another-below-it/target.bin";
  struct Case {
    std::string name, words;
    size_t columns;
    std::string rows;
  };
  const Case cases[] = {
      {"target.bin", "Permission denied", 80, "splicant: target.bin: Permission denied\n"},
      {deep, "Permission denied", 80,
       "splicant: a-directory-with-a-rathe...her-below-it/target.bin: Permission denied\n"},
      {deep, "Permission denied", 46, "splicant: a-direc...et.bin: Permission denied\n"},
      {deep, "Permission denied", 40,
       "splicant: a-directory-w...t/target.bin:\n  Permission denied\n"},
      {kControls, "No such file or directory", 80,
       "splicant: x\\033[2J\\033[H\\033]0;title\\a\\r\\n.bin: No such file or directory\n"},
      {kWide,
       "the bytes the run would replace could not be kept, so none was written: "
       "No space left on device",
       40,
       "splicant: \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae.bin: the bytes the\n"
       "  run would replace could not be kept,\n"
       "  so none was written: No space left on\n"
       "  device\n"},
      {"target.bin", "Permission denied", 20, "splicant:\n  target.bin:\n  Permission denied\n"},
      // Narrower, the rows are not indented; a word goes on over the next rows, a name is
      // shortened to a row.
      {"target.bin", "Permission denied", 12, "splicant:\ntarget.bin:\nPermission\ndenied\n"},
      {"target.bin", "Permission denied", 5, "spli\ncant\n:\ntar:\nPerm\nissi\non d\nenie\nd\n"},
  };
  for (const Case& c : cases) {
    std::string rows =
        Fitted({Words("splicant: "), Given(c.name), Words(": "), Words(c.words)}, c.columns);
    EXPECT_EQ(rows, c.rows) << c.columns;
  }
}

// At every width every row fits one column short of it, and each given text is escaped.
TEST(FitForScreen, EveryRowFitsAtEveryWidth) {
  const std::string names[] = {"target.bin",         kAccents, kWide, kMarks, kControls, kInvalid,
                               std::string(300, 'n')};
  for (const std::string& name : names) {
    for (size_t columns = 1; columns <= 100; ++columns) {
      std::string rows = Fitted({Words("splicant: dst_pos "), Given(name),
                                 Words(" is read as 1: a number is hexadecimal digits only, and "
                                       "what follows them ("),
                                 Given(name), Words(") is left out")},
                                columns);
      ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows.back(), '\n');
      EXPECT_TRUE(SafeForScreen(rows)) << rows;
      size_t room = columns > 1 ? columns - 1 : 1;
      for (size_t start = 0, end; (end = rows.find('\n', start)) != std::string::npos;
           start = end + 1) {
        std::string row = rows.substr(start, end - start);
        EXPECT_LE(ScreenColumns(row), room) << columns << ": " << row;
      }
    }
  }
}

}  // namespace
