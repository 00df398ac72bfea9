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
    // The format characters that lay text out in another direction.
    if (c == 0x61C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069))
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
// "report" and a right-to-left override, which shows "exe.txt" as "txt.exe".
const std::string kReordered =
    "report\xe2\x80\xae"
    "exe.txt";

TEST(ScreenColumns, CountsWhatATerminalShows) {
  struct Case {
    std::string text;
    size_t columns;
  };
  const Case cases[] = {
      {.text = "target.bin", .columns = 10},
      {.text = kAccents, .columns = 11},
      {.text = kWide, .columns = 12},              // four characters of two columns
      {.text = "\xef\xbc\xa1", .columns = 2},      // a fullwidth letter
      {.text = "\xf0\x9f\x98\x80", .columns = 2},  // an emoji
      {.text = kMarks, .columns = 22},             // a combining mark takes no column
      {.text = "\x1b", .columns = 4},              // \033
      {.text = "\r\n\a", .columns = 6},            // \r \n \a
      {.text = "\x7f", .columns = 4},              // \177
      {.text = "\xc2\x9b", .columns = 8},          // a C1 control: \302\233
      {.text = "\xff", .columns = 4},              // no UTF-8 at all
      {.text = "\xe2\x82", .columns = 8},          // a sequence cut short
      {.text = "\xed\xa0\x80", .columns = 12},     // a surrogate
      {.text = "\xc0\x80", .columns = 8},          // an overlong form
      {.text = "C:\\dir\\a.bin", .columns = 12},   // a backslash stands for itself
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
      {.name = kControls, .shown = "x\\033[2J\\033[H\\033]0;title\\a\\r\\n.bin"},
      {.name = "\b\t\v\f", .shown = "\\b\\t\\v\\f"},
      {.name = std::string("a\0b", 3), .shown = "a\\000b"},
      {.name = "\x01\x1f\x7f", .shown = "\\001\\037\\177"},
      {.name = "\xc2\x9b"
               "2J\xc2\x85",
       .shown = "\\302\\2332J\\302\\205"},  // C1 controls, CSI among them
      {.name = "\x9b"
               "2J",
       .shown = "\\2332J"},  // a lone byte of the C1 range
      {.name = kInvalid, .shown = "a\\377\\300\\200\\355\\240\\200\\342\\202.bin"},
      {.name = "\xc2\xa0\xc2\xbf", .shown = "\xc2\xa0\xc2\xbf"},  // past the C1 controls: text
      {.name = kAccents, .shown = kAccents},
      {.name = kWide, .shown = kWide},
      {.name = kMarks, .shown = kMarks},
      {.name = "C:\\dir\\a.bin", .shown = "C:\\dir\\a.bin"},
  };
  for (const Case& c : cases) {
    std::string shown = Shown(c.name, 1000);
    EXPECT_EQ(shown, c.shown);
    EXPECT_TRUE(SafeForScreen(shown)) << shown;
  }
}

// At both ends of each range of UTF-8: what is a character is shown as one, what is not (a
// surrogate, a longer form than needed, past U+10FFFF), a C1 control and a format character that
// reorders text have each byte escaped.
TEST(AddForScreen, ShowsCharactersAndEscapesTheRestAtTheEdgesOfEachRange) {
  struct Case {
    std::string what, text;
    std::string shown;  // empty: the text itself
    size_t columns;
  };
  const Case cases[] = {
      {.what = "U+0080, the first C1 control",
       .text = "\xc2\x80",
       .shown = "\\302\\200",
       .columns = 8},
      {.what = "U+009F, the last C1 control",
       .text = "\xc2\x9f",
       .shown = "\\302\\237",
       .columns = 8},
      {.what = "U+00A0, past the C1 controls", .text = "\xc2\xa0", .shown = "", .columns = 1},
      {.what = "U+07FF, the last of two bytes", .text = "\xdf\xbf", .shown = "", .columns = 1},
      {.what = "U+0800, the first of three bytes",
       .text = "\xe0\xa0\x80",
       .shown = "",
       .columns = 1},
      {.what = "U+07FF in three bytes",
       .text = "\xe0\x9f\xbf",
       .shown = "\\340\\237\\277",
       .columns = 12},
      {.what = "U+D000, Hangul", .text = "\xed\x80\x80", .shown = "", .columns = 2},
      {.what = "U+D7A3, the last Hangul syllable",
       .text = "\xed\x9e\xa3",
       .shown = "",
       .columns = 2},
      {.what = "U+D7FF, before the surrogates", .text = "\xed\x9f\xbf", .shown = "", .columns = 1},
      {.what = "U+D800, the first surrogate",
       .text = "\xed\xa0\x80",
       .shown = "\\355\\240\\200",
       .columns = 12},
      {.what = "U+DFFF, the last surrogate",
       .text = "\xed\xbf\xbf",
       .shown = "\\355\\277\\277",
       .columns = 12},
      {.what = "U+E000, past the surrogates", .text = "\xee\x80\x80", .shown = "", .columns = 1},
      {.what = "U+FFFF, the last of three bytes",
       .text = "\xef\xbf\xbf",
       .shown = "",
       .columns = 1},
      {.what = "U+FFFF in four bytes",
       .text = "\xf0\x8f\xbf\xbf",
       .shown = "\\360\\217\\277\\277",
       .columns = 16},
      {.what = "U+10000, the first of four bytes",
       .text = "\xf0\x90\x80\x80",
       .shown = "",
       .columns = 1},
      {.what = "U+10FFFF, the last character",
       .text = "\xf4\x8f\xbf\xbf",
       .shown = "",
       .columns = 1},
      {.what = "U+110000",
       .text = "\xf4\x90\x80\x80",
       .shown = "\\364\\220\\200\\200",
       .columns = 16},
      {.what = "a lead byte past U+10FFFF",
       .text = "\xf5\x80\x80\x80",
       .shown = "\\365\\200\\200\\200",
       .columns = 16},
      // The format characters that reorder text, and those beside them, which do not.
      {.what = "U+061C, the Arabic letter mark",
       .text = "\xd8\x9c",
       .shown = "\\330\\234",
       .columns = 8},
      {.what = "U+061B, before it", .text = "\xd8\x9b", .shown = "", .columns = 1},
      {.what = "U+200E, left-to-right mark",
       .text = "a\xe2\x80\x8e",
       .shown = "a\\342\\200\\216",
       .columns = 13},
      {.what = "U+200F, right-to-left mark",
       .text = "a\xe2\x80\x8f",
       .shown = "a\\342\\200\\217",
       .columns = 13},
      {.what = "U+200D, before them, of no width",
       .text = "a\xe2\x80\x8d",
       .shown = "",
       .columns = 1},
      {.what = "U+202A, the first embedding",
       .text = "a\xe2\x80\xaa",
       .shown = "a\\342\\200\\252",
       .columns = 13},
      {.what = "U+202E, the right-to-left override",
       .text = kReordered,
       .shown = "report\\342\\200\\256exe.txt",
       .columns = 25},
      {.what = "U+202F, after them", .text = "a\xe2\x80\xaf", .shown = "", .columns = 2},
      {.what = "U+2066, the first isolate",
       .text = "a\xe2\x81\xa6",
       .shown = "a\\342\\201\\246",
       .columns = 13},
      {.what = "U+2069, the last isolate",
       .text = "a\xe2\x81\xa9",
       .shown = "a\\342\\201\\251",
       .columns = 13},
      {.what = "U+206A, after them, of no width",
       .text = "a\xe2\x81\xaa",
       .shown = "",
       .columns = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string shown = Shown(c.text, 1000);
    EXPECT_EQ(shown, c.shown.empty() ? c.text : c.shown);
    EXPECT_EQ(ScreenColumns(c.text), c.columns);
    EXPECT_EQ(ScreenColumns(shown), c.columns) << "shown as counted";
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
      {.name = "target.bin", .room = 10, .shown = "target.bin"},
      {.name = "images/very/deep/target.bin", .room = 15, .shown = "images...et.bin"},
      {.name = "images/very/deep/target.bin", .room = 4, .shown = "imag"},  // no room for both ends
      {.name = kAccents, .room = 7, .shown = "d\xc3\xa9...in"},
      {.name = "abcdefgh/\xc3\xa9\xc3\xa9\xc3\xa9",
       .room = 9,
       .shown = "abc...\xc3\xa9\xc3\xa9\xc3\xa9"},                             // an end of ééé
      {.name = kWide, .room = 10, .shown = "\xe6\x97\xa5\xe6\x9c\xac...bin"},  // 日本...bin
      {.name = kWide,
       .room = 9,
       .shown =
           "\xe6\x97\xa5....bin"},  // 日....bin: the column the start cannot use goes to the end
      {.name = kWide, .room = 1, .shown = ""},                       // not even one character fits
      {.name = kMarks, .room = 11, .shown = "cafe\xcc\x81....bin"},  // café....bin
      {.name = kMarks,
       .room = 15,
       .shown = "cafe\xcc\x81-a...me.bin"},  // the end leaves out è whole, its mark too
      {.name = "ab\x1b"
               "cdefghijkl",
       .room = 8,
       .shown = "ab...jkl"},  // the escape did not fit the start whole
      {.name = "abcdefghijkl\x1b"
               "k",
       .room = 12,
       .shown = "abcde...k"},  // nor the end
      {.name = "abcdefghijkl\x1b"
               "k",
       .room = 13,
       .shown = "abcde...\\033k"},
  };
  for (const Case& c : cases) {
    std::string shown = Shown(c.name, c.room);
    EXPECT_EQ(shown, c.shown) << c.name << " in " << c.room;
    EXPECT_LE(ScreenColumns(shown), c.room);
  }
}

// However narrow the room, what is shown fits it and is safe for a terminal.
TEST(AddForScreen, FitsAnyRoomSafely) {
  struct Name {
    std::string text;
    size_t unused;  // the most columns a character or an escape too wide for the rest leaves
  };
  const Name names[] = {
      {.text = "images/very/deep/target.bin", .unused = 3},
      {.text = kAccents, .unused = 3},
      {.text = kWide, .unused = 3},
      {.text = kMarks, .unused = 3},
      {.text = kControls, .unused = 3},
      {.text = kInvalid, .unused = 3},
      {.text = kReordered, .unused = 11}};  // its three bytes' escapes go together
  for (const auto& [name, unused] : names) {
    for (size_t room = 0; room <= 40; ++room) {
      std::string shown = Shown(name, room);
      EXPECT_LE(ScreenColumns(shown), room) << name << " in " << room;
      EXPECT_TRUE(SafeForScreen(shown)) << name << " in " << room;
      if (room >= unused + 2) {
        EXPECT_GE(ScreenColumns(shown), std::min(ScreenColumns(name), room - unused))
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
      {.name = "target.bin",
       .words = "Permission denied",
       .columns = 80,
       .rows = "splicant: target.bin: Permission denied\n"},
      {.name = deep,
       .words = "Permission denied",
       .columns = 80,
       .rows = "splicant: a-directory-with-a-rathe...her-below-it/target.bin: Permission denied\n"},
      {.name = deep,
       .words = "Permission denied",
       .columns = 46,
       .rows = "splicant: a-direc...et.bin: Permission denied\n"},
      {.name = deep,
       .words = "Permission denied",
       .columns = 40,
       .rows = "splicant: a-directory-w...t/target.bin:\n  Permission denied\n"},
      {.name = kControls,
       .words = "No such file or directory",
       .columns = 80,
       .rows = "splicant: x\\033[2J\\033[H\\033]0;title\\a\\r\\n.bin: No such file or directory\n"},
      {.name = kWide,
       .words = "the bytes the run would replace could not be kept, so none was written: "
                "No space left on device",
       .columns = 40,
       .rows = "splicant: \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae.bin: the bytes the\n"
               "  run would replace could not be kept,\n"
               "  so none was written: No space left on\n"
               "  device\n"},
      {.name = "target.bin",
       .words = "Permission denied",
       .columns = 20,
       .rows = "splicant:\n  target.bin:\n  Permission denied\n"},
      // Narrower, the rows are not indented; a word goes on over the next rows, a name is
      // shortened to a row.
      {.name = "target.bin",
       .words = "Permission denied",
       .columns = 12,
       .rows = "splicant:\ntarget.bin:\nPermission\ndenied\n"},
      {.name = "target.bin",
       .words = "Permission denied",
       .columns = 5,
       .rows = "spli\ncant\n:\ntar:\nPerm\nissi\non d\nenie\nd\n"},
      // A wide character on a row of one column stands alone on it, rather than the name go; on
      // a row of two it takes the row the name's share of it left.
      {.name = kWide,
       .words = "denied",
       .columns = 2,
       .rows = "s\np\nl\ni\nc\na\nn\nt\n:\n\xe6\x97\xa5\n:\nd\ne\nn\ni\ne\nd\n"},
      {.name = kWide,
       .words = "denied",
       .columns = 3,
       .rows = "sp\nli\nca\nnt\n:\n\xe6\x97\xa5\n:\nde\nni\ned\n"},
  };
  for (const Case& c : cases) {
    std::string rows =
        Fitted({Words("splicant: "), Given(c.name), Words(": "), Words(c.words)}, c.columns);
    EXPECT_EQ(rows, c.rows) << c.columns;
  }
}

// At every width every row fits one column short of it, and each given text is escaped.
TEST(FitForScreen, EveryRowFitsAtEveryWidth) {
  const std::string names[] = {"target.bin", kAccents, kWide,      kMarks,
                               kControls,    kInvalid, kReordered, std::string(300, 'n')};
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
        // Only a character wider than a whole row stands alone on one.
        bool alone = ScreenHead(row, ScreenColumns(row) - 1).empty();
        EXPECT_TRUE(ScreenColumns(row) <= room || alone) << columns << ": " << row;
      }
    }
  }
}

}  // namespace
