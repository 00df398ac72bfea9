#include "screen_text.h"

#include <cstring>

namespace {

struct Range {
  char32_t first, last;
};

// Made by tools/screen_widths.py from the Unicode Character Database: the characters a terminal
// gives two columns, and those it gives none.
// Unicode 14.0.0
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x3029},
    {0x302E, 0x303E},   {0x3041, 0x3096},   {0x309B, 0x3247},   {0x3250, 0x4DBF},
    {0x4E00, 0xA4C6},   {0xA960, 0xA97C},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},   {0xFE30, 0xFE6B},   {0xFF01, 0xFF60},   {0xFFE0, 0xFFE6},
    {0x16FE0, 0x16FE3}, {0x16FF0, 0x1B2FB}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F320}, {0x1F32D, 0x1F335},
    {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3},
    {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440},
    {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567},
    {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F},
    {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6DF},
    {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7F0}, {0x1F90C, 0x1F93A},
    {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAF6}, {0x20000, 0x3FFFD},
};
constexpr Range kZeroWidth[] = {
    {0x300, 0x36F},     {0x483, 0x489},     {0x591, 0x5BD},     {0x5BF, 0x5BF},
    {0x5C1, 0x5C2},     {0x5C4, 0x5C5},     {0x5C7, 0x5C7},     {0x600, 0x605},
    {0x610, 0x61A},     {0x61C, 0x61C},     {0x64B, 0x65F},     {0x670, 0x670},
    {0x6D6, 0x6DD},     {0x6DF, 0x6E4},     {0x6E7, 0x6E8},     {0x6EA, 0x6ED},
    {0x70F, 0x70F},     {0x711, 0x711},     {0x730, 0x74A},     {0x7A6, 0x7B0},
    {0x7EB, 0x7F3},     {0x7FD, 0x7FD},     {0x816, 0x819},     {0x81B, 0x823},
    {0x825, 0x827},     {0x829, 0x82D},     {0x859, 0x85B},     {0x890, 0x89F},
    {0x8CA, 0x902},     {0x93A, 0x93A},     {0x93C, 0x93C},     {0x941, 0x948},
    {0x94D, 0x94D},     {0x951, 0x957},     {0x962, 0x963},     {0x981, 0x981},
    {0x9BC, 0x9BC},     {0x9C1, 0x9C4},     {0x9CD, 0x9CD},     {0x9E2, 0x9E3},
    {0x9FE, 0xA02},     {0xA3C, 0xA3C},     {0xA41, 0xA51},     {0xA70, 0xA71},
    {0xA75, 0xA75},     {0xA81, 0xA82},     {0xABC, 0xABC},     {0xAC1, 0xAC8},
    {0xACD, 0xACD},     {0xAE2, 0xAE3},     {0xAFA, 0xB01},     {0xB3C, 0xB3C},
    {0xB3F, 0xB3F},     {0xB41, 0xB44},     {0xB4D, 0xB56},     {0xB62, 0xB63},
    {0xB82, 0xB82},     {0xBC0, 0xBC0},     {0xBCD, 0xBCD},     {0xC00, 0xC00},
    {0xC04, 0xC04},     {0xC3C, 0xC3C},     {0xC3E, 0xC40},     {0xC46, 0xC56},
    {0xC62, 0xC63},     {0xC81, 0xC81},     {0xCBC, 0xCBC},     {0xCBF, 0xCBF},
    {0xCC6, 0xCC6},     {0xCCC, 0xCCD},     {0xCE2, 0xCE3},     {0xD00, 0xD01},
    {0xD3B, 0xD3C},     {0xD41, 0xD44},     {0xD4D, 0xD4D},     {0xD62, 0xD63},
    {0xD81, 0xD81},     {0xDCA, 0xDCA},     {0xDD2, 0xDD6},     {0xE31, 0xE31},
    {0xE34, 0xE3A},     {0xE47, 0xE4E},     {0xEB1, 0xEB1},     {0xEB4, 0xEBC},
    {0xEC8, 0xECD},     {0xF18, 0xF19},     {0xF35, 0xF35},     {0xF37, 0xF37},
    {0xF39, 0xF39},     {0xF71, 0xF7E},     {0xF80, 0xF84},     {0xF86, 0xF87},
    {0xF8D, 0xFBC},     {0xFC6, 0xFC6},     {0x102D, 0x1030},   {0x1032, 0x1037},
    {0x1039, 0x103A},   {0x103D, 0x103E},   {0x1058, 0x1059},   {0x105E, 0x1060},
    {0x1071, 0x1074},   {0x1082, 0x1082},   {0x1085, 0x1086},   {0x108D, 0x108D},
    {0x109D, 0x109D},   {0x1160, 0x11FF},   {0x135D, 0x135F},   {0x1712, 0x1714},
    {0x1732, 0x1733},   {0x1752, 0x1753},   {0x1772, 0x1773},   {0x17B4, 0x17B5},
    {0x17B7, 0x17BD},   {0x17C6, 0x17C6},   {0x17C9, 0x17D3},   {0x17DD, 0x17DD},
    {0x180B, 0x180F},   {0x1885, 0x1886},   {0x18A9, 0x18A9},   {0x1920, 0x1922},
    {0x1927, 0x1928},   {0x1932, 0x1932},   {0x1939, 0x193B},   {0x1A17, 0x1A18},
    {0x1A1B, 0x1A1B},   {0x1A56, 0x1A56},   {0x1A58, 0x1A60},   {0x1A62, 0x1A62},
    {0x1A65, 0x1A6C},   {0x1A73, 0x1A7F},   {0x1AB0, 0x1B03},   {0x1B34, 0x1B34},
    {0x1B36, 0x1B3A},   {0x1B3C, 0x1B3C},   {0x1B42, 0x1B42},   {0x1B6B, 0x1B73},
    {0x1B80, 0x1B81},   {0x1BA2, 0x1BA5},   {0x1BA8, 0x1BA9},   {0x1BAB, 0x1BAD},
    {0x1BE6, 0x1BE6},   {0x1BE8, 0x1BE9},   {0x1BED, 0x1BED},   {0x1BEF, 0x1BF1},
    {0x1C2C, 0x1C33},   {0x1C36, 0x1C37},   {0x1CD0, 0x1CD2},   {0x1CD4, 0x1CE0},
    {0x1CE2, 0x1CE8},   {0x1CED, 0x1CED},   {0x1CF4, 0x1CF4},   {0x1CF8, 0x1CF9},
    {0x1DC0, 0x1DFF},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},
    {0x20D0, 0x20F0},   {0x2CEF, 0x2CF1},   {0x2D7F, 0x2D7F},   {0x2DE0, 0x2DFF},
    {0x302A, 0x302D},   {0x3099, 0x309A},   {0xA66F, 0xA672},   {0xA674, 0xA67D},
    {0xA69E, 0xA69F},   {0xA6F0, 0xA6F1},   {0xA802, 0xA802},   {0xA806, 0xA806},
    {0xA80B, 0xA80B},   {0xA825, 0xA826},   {0xA82C, 0xA82C},   {0xA8C4, 0xA8C5},
    {0xA8E0, 0xA8F1},   {0xA8FF, 0xA8FF},   {0xA926, 0xA92D},   {0xA947, 0xA951},
    {0xA980, 0xA982},   {0xA9B3, 0xA9B3},   {0xA9B6, 0xA9B9},   {0xA9BC, 0xA9BD},
    {0xA9E5, 0xA9E5},   {0xAA29, 0xAA2E},   {0xAA31, 0xAA32},   {0xAA35, 0xAA36},
    {0xAA43, 0xAA43},   {0xAA4C, 0xAA4C},   {0xAA7C, 0xAA7C},   {0xAAB0, 0xAAB0},
    {0xAAB2, 0xAAB4},   {0xAAB7, 0xAAB8},   {0xAABE, 0xAABF},   {0xAAC1, 0xAAC1},
    {0xAAEC, 0xAAED},   {0xAAF6, 0xAAF6},   {0xABE5, 0xABE5},   {0xABE8, 0xABE8},
    {0xABED, 0xABED},   {0xFB1E, 0xFB1E},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x101FD, 0x101FD}, {0x102E0, 0x102E0},
    {0x10376, 0x1037A}, {0x10A01, 0x10A0F}, {0x10A38, 0x10A3F}, {0x10AE5, 0x10AE6},
    {0x10D24, 0x10D27}, {0x10EAB, 0x10EAC}, {0x10F46, 0x10F50}, {0x10F82, 0x10F85},
    {0x11001, 0x11001}, {0x11038, 0x11046}, {0x11070, 0x11070}, {0x11073, 0x11074},
    {0x1107F, 0x11081}, {0x110B3, 0x110B6}, {0x110B9, 0x110BA}, {0x110BD, 0x110BD},
    {0x110C2, 0x110CD}, {0x11100, 0x11102}, {0x11127, 0x1112B}, {0x1112D, 0x11134},
    {0x11173, 0x11173}, {0x11180, 0x11181}, {0x111B6, 0x111BE}, {0x111C9, 0x111CC},
    {0x111CF, 0x111CF}, {0x1122F, 0x11231}, {0x11234, 0x11234}, {0x11236, 0x11237},
    {0x1123E, 0x1123E}, {0x112DF, 0x112DF}, {0x112E3, 0x112EA}, {0x11300, 0x11301},
    {0x1133B, 0x1133C}, {0x11340, 0x11340}, {0x11366, 0x11374}, {0x11438, 0x1143F},
    {0x11442, 0x11444}, {0x11446, 0x11446}, {0x1145E, 0x1145E}, {0x114B3, 0x114B8},
    {0x114BA, 0x114BA}, {0x114BF, 0x114C0}, {0x114C2, 0x114C3}, {0x115B2, 0x115B5},
    {0x115BC, 0x115BD}, {0x115BF, 0x115C0}, {0x115DC, 0x115DD}, {0x11633, 0x1163A},
    {0x1163D, 0x1163D}, {0x1163F, 0x11640}, {0x116AB, 0x116AB}, {0x116AD, 0x116AD},
    {0x116B0, 0x116B5}, {0x116B7, 0x116B7}, {0x1171D, 0x1171F}, {0x11722, 0x11725},
    {0x11727, 0x1172B}, {0x1182F, 0x11837}, {0x11839, 0x1183A}, {0x1193B, 0x1193C},
    {0x1193E, 0x1193E}, {0x11943, 0x11943}, {0x119D4, 0x119DB}, {0x119E0, 0x119E0},
    {0x11A01, 0x11A0A}, {0x11A33, 0x11A38}, {0x11A3B, 0x11A3E}, {0x11A47, 0x11A47},
    {0x11A51, 0x11A56}, {0x11A59, 0x11A5B}, {0x11A8A, 0x11A96}, {0x11A98, 0x11A99},
    {0x11C30, 0x11C3D}, {0x11C3F, 0x11C3F}, {0x11C92, 0x11CA7}, {0x11CAA, 0x11CB0},
    {0x11CB2, 0x11CB3}, {0x11CB5, 0x11CB6}, {0x11D31, 0x11D45}, {0x11D47, 0x11D47},
    {0x11D90, 0x11D91}, {0x11D95, 0x11D95}, {0x11D97, 0x11D97}, {0x11EF3, 0x11EF4},
    {0x13430, 0x13438}, {0x16AF0, 0x16AF4}, {0x16B30, 0x16B36}, {0x16F4F, 0x16F4F},
    {0x16F8F, 0x16F92}, {0x16FE4, 0x16FE4}, {0x1BC9D, 0x1BC9E}, {0x1BCA0, 0x1CF46},
    {0x1D167, 0x1D169}, {0x1D173, 0x1D182}, {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD},
    {0x1D242, 0x1D244}, {0x1DA00, 0x1DA36}, {0x1DA3B, 0x1DA6C}, {0x1DA75, 0x1DA75},
    {0x1DA84, 0x1DA84}, {0x1DA9B, 0x1DAAF}, {0x1E000, 0x1E02A}, {0x1E130, 0x1E136},
    {0x1E2AE, 0x1E2AE}, {0x1E2EC, 0x1E2EF}, {0x1E8D0, 0x1E8D6}, {0x1E944, 0x1E94A},
    {0xE0001, 0xE01EF},
};

template <size_t kSize>
bool Within(const Range (&table)[kSize], char32_t c) {
  size_t low = 0, high = kSize;
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    if (c < table[middle].first)
      high = middle;
    else if (c > table[middle].last)
      low = middle + 1;
    else
      return true;
  }
  return false;
}

size_t Width(char32_t c) {
  if (Within(kZeroWidth, c))
    return 0;
  return Within(kWide, c) ? 2 : 1;
}

// The letter of a control character's escape in C, or 0 where it has none.
char EscapeLetter(unsigned char byte) {
  switch (byte) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\v':
      return 'v';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    default:
      return 0;
  }
}

// The format characters that change the direction text is laid out in: shown as they are, they
// make a name read otherwise than its bytes go (an end that seems to be ".txt"), and what follows
// them on the line too. They are escaped like a control character.
bool Reorders(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

size_t EscapeSize(unsigned char byte) {
  return EscapeLetter(byte) != 0 ? 2 : 4;
}

// One character of a text as the screen shows it: itself, or each of its bytes escaped.
struct Unit {
  size_t size;     // in the text
  size_t columns;  // on the screen: the size of the escape where escaped
  bool escaped;
};

Unit NextUnit(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    if (lead < 0x20 || lead == 0x7F)
      return {1, EscapeSize(lead), true};
    return {1, 1, false};
  }
  const Unit stray = {1, EscapeSize(lead), true};  // a byte that is not part of UTF-8
  // The shortest form only, no surrogate, nothing past U+10FFFF: the second byte's range says it.
  size_t size = 0;
  char32_t c = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    c = lead & 0x0F;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    c = lead & 0x07;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return stray;
  }
  if (text.size() - at < size)
    return stray;
  for (size_t i = 1; i < size; ++i) {
    unsigned char next = byte(at + i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
      return stray;
    c = (c << 6) | (next & 0x3F);
  }
  if (c < 0xA0 || Reorders(c)) {  // every byte escaped
    size_t columns = 0;
    for (size_t i = 0; i < size; ++i)
      columns += EscapeSize(byte(at + i));
    return {size, columns, true};
  }
  return {size, Width(c), false};
}

// A character with the characters of no width that follow it: what is never parted.
struct Cluster {
  size_t size;     // in the text
  size_t columns;  // on the screen
  size_t shown;    // bytes on the screen
  bool escaped;
};

Cluster NextCluster(std::string_view text, size_t at) {
  Unit first = NextUnit(text, at);
  Cluster cluster = {first.size, first.columns, first.escaped ? first.columns : first.size,
                     first.escaped};
  while (at + cluster.size < text.size()) {
    Unit next = NextUnit(text, at + cluster.size);
    if (next.escaped || next.columns != 0)
      break;
    cluster.size += next.size;
    cluster.shown += next.size;
  }
  return cluster;
}

void PutUnit(std::string_view text, size_t at, const Unit& unit, ScreenSink& out) {
  if (!unit.escaped) {
    out.Put(text.substr(at, unit.size));
    return;
  }
  for (size_t i = 0; i < unit.size; ++i) {
    auto byte = static_cast<unsigned char>(text[at + i]);
    char escape[4] = {'\\', EscapeLetter(byte), 0, 0};
    if (escape[1] != 0) {
      out.Put({escape, 2});
      continue;
    }
    escape[1] = static_cast<char>('0' + (byte >> 6));
    escape[2] = static_cast<char>('0' + ((byte >> 3) & 7));
    escape[3] = static_cast<char>('0' + (byte & 7));
    out.Put({escape, 4});
  }
}

// Puts the characters of `text` as the screen shows them, each with its marks or none of it;
// returns the columns put.
size_t PutShown(std::string_view text, ScreenSink& out) {
  size_t columns = 0;
  for (size_t at = 0; at < text.size();) {
    Cluster cluster = NextCluster(text, at);
    if (cluster.shown > out.room()) {
      out.Put(text.substr(at));  // does not fit: noted as such
      break;
    }
    for (size_t end = at + cluster.size; at < end;) {
      Unit unit = NextUnit(text, at);
      PutUnit(text, at, unit, out);
      at += unit.size;
    }
    columns += cluster.columns;
  }
  return columns;
}

// Where the longest end of `text` that takes at most `room` columns starts.
size_t TailStart(std::string_view text, size_t room) {
  const size_t total = ScreenColumns(text);
  size_t at = 0, before = 0;
  while (at < text.size() && total - before > room) {
    Cluster cluster = NextCluster(text, at);
    before += cluster.columns;
    at += cluster.size;
  }
  return at;
}

size_t AddShortened(std::string_view text, size_t room, ScreenSink& out) {
  if (ScreenColumns(text) <= room)
    return PutShown(text, out);
  constexpr std::string_view kGap = "...";
  if (room < kGap.size() + 2)  // no room for a start and an end around the gap
    return PutShown(ScreenHead(text, room), out);
  size_t kept = room - kGap.size();
  // The start gets the odd column; what it leaves unused (a wide character that did not fit)
  // goes to the end.
  std::string_view head = ScreenHead(text, kept - kept / 2);
  size_t columns = PutShown(head, out);
  if (out.Put(kGap))
    columns += kGap.size();
  return columns + PutShown(text.substr(TailStart(text, kept - ScreenColumns(head))), out);
}

constexpr size_t kLeastGiven = 16;  // columns a shortened given text keeps on a message's row
// The most chunks placed on the rows at once, and the most given texts a row's room is shared
// among.
constexpr size_t kMaxChunks = 16;

// Shares `budget` columns among texts `widths` wide: each gets all it needs where that fits the
// share, the others equal shares of what is left.
void Share(const size_t* widths, size_t count, size_t budget, size_t* shares) {
  bool settled[kMaxChunks] = {};
  size_t left = count;
  for (bool changed = true; changed && left > 0;) {
    changed = false;
    size_t each = budget / left;
    for (size_t i = 0; i < count; ++i) {
      if (!settled[i] && widths[i] <= each) {
        shares[i] = widths[i];
        budget -= widths[i];
        settled[i] = true;
        --left;
        changed = true;
      }
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (!settled[i]) {
      shares[i] = budget / left + (budget % left > 0 ? 1 : 0);
      budget -= shares[i];
      --left;
    }
  }
}

// A piece of a message's text between two blanks: some of the tool's words, or a given text
// whole.
struct Chunk {
  std::string_view text;
  bool given;
  size_t columns;  // all of it, shown
};

// The rows of a message too long for one: filled a chunk (the text between two blanks) at a time.
class Rows {
 public:
  Rows(size_t room, ScreenSink& out) : room_(room), indent_(room >= 19 ? 2 : 0), out_(out) {}

  void Place(const Chunk* chunk, size_t count) {
    size_t words = 0, widths[kMaxChunks] = {}, givens = 0;
    for (size_t i = 0; i < count; ++i) {
      if (chunk[i].given)
        widths[givens++] = chunk[i].columns;
      else
        words += chunk[i].columns;
    }
    size_t whole = words;
    for (size_t i = 0; i < givens; ++i)
      whole += widths[i];
    if (!empty_) {
      bool here;
      if (Left(1) >= whole)
        here = true;  // fits on this row
      else if (indent_ + whole <= room_)
        here = false;  // fits on a row of its own
      else if (givens > 0)
        here = Left(1) >= words + givens * kLeastGiven;  // shortened here, or on a row of its own
      else
        here = Left(1) > 0;  // words that go on over the next rows anyway
      if (here)
        Put(" ", 1);
      else
        NewRow();
    }
    size_t shares[kMaxChunks] = {};
    if (Left(0) >= words + givens) {
      Share(widths, givens, Left(0) - words, shares);
    } else {
      for (size_t i = 0; i < givens; ++i)
        shares[i] = room_ - indent_;  // each shortened to a row
    }
    for (size_t i = 0, g = 0; i < count; ++i) {
      if (chunk[i].given) {
        size_t share = shares[g++];
        if (share > Left(0) && width_ > indent_)
          NewRow();
        std::string_view text = chunk[i].text;
        size_t room = share < Left(0) ? share : Left(0);
        Cluster lead = NextCluster(text, 0);
        if (lead.columns > room) {
          // Not even its first character fits its share: a row of its own, rather than nothing.
          if (width_ > indent_)
            NewRow();
          room = room_ - indent_;
        }
        if (Alone(lead))
          width_ += PutShown(text.substr(0, lead.size), out_);
        else
          width_ += AddShortened(text, room, out_);
      } else {
        Flow(chunk[i].text);
      }
    }
    empty_ = false;
  }

 private:
  // A character wider than a whole row (a wide one, on a row of one column) stands alone on a row
  // of its own, the one place where a row may wrap: left out, it would take a name with it.
  bool Alone(const Cluster& cluster) const {
    return !cluster.escaped && cluster.columns > room_ - indent_;
  }

  size_t Left(size_t blank) const { return room_ > width_ + blank ? room_ - width_ - blank : 0; }

  void Put(std::string_view text, size_t columns) {
    out_.Put(text);
    width_ += columns;
  }

  void NewRow() {
    out_.Put("\n");
    width_ = 0;
    for (size_t i = 0; i < indent_; ++i)
      Put(" ", 1);
    empty_ = true;
  }

  // The tool's words, on over the next rows where they do not fit.
  void Flow(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
      Cluster cluster = NextCluster(text, at);
      std::string_view part = text.substr(at, cluster.size);
      at += cluster.size;
      if (cluster.columns > room_ - indent_ && !Alone(cluster))
        continue;  // an escape wider than a whole row: no row could show it without wrapping
      if (cluster.columns > Left(0) && width_ > indent_)
        NewRow();
      width_ += PutShown(part, out_);
    }
  }

  size_t room_;
  size_t indent_;
  ScreenSink& out_;
  size_t width_ = 0;  // of the row, indent included
  bool empty_ = true;
};

}  // namespace

bool ScreenSink::Put(std::string_view whole) {
  if (whole.size() > room()) {
    *overflow_ = true;
    return false;
  }
  if (!whole.empty())
    memcpy(bytes_ + *size_, whole.data(), whole.size());
  *size_ += whole.size();
  return true;
}

size_t ScreenColumns(std::string_view text) {
  size_t columns = 0;
  for (size_t at = 0; at < text.size();) {
    Unit unit = NextUnit(text, at);
    columns += unit.columns;
    at += unit.size;
  }
  return columns;
}

std::string_view ScreenHead(std::string_view text, size_t room) {
  size_t at = 0, columns = 0;
  while (at < text.size()) {
    Cluster cluster = NextCluster(text, at);
    if (columns + cluster.columns > room)
      break;
    columns += cluster.columns;
    at += cluster.size;
  }
  return text.substr(0, at);
}

size_t AddForScreen(std::string_view text, size_t room, ScreenSink out) {
  return AddShortened(text, room, out);
}

size_t ScreenRoom(size_t columns) {
  return columns > 1 ? columns - 1 : 1;
}

void FitForScreen(std::span<const ScreenPart> parts, size_t columns, ScreenSink out) {
  const size_t room = ScreenRoom(columns);
  ScreenSink rows = out.Reserving(1);  // the last line feed always has its place
  size_t words = 0, givens = 0, least = 0, widths[kMaxChunks] = {};
  for (const ScreenPart& part : parts) {
    size_t width = ScreenColumns(part.text);
    if (!part.given) {
      words += width;
    } else if (givens < kMaxChunks) {
      widths[givens++] = width;
      least += width < kLeastGiven ? width : kLeastGiven;
    }
  }
  if (words + least <= room) {
    // One row, the given texts shortened as far as needed.
    size_t shares[kMaxChunks] = {};
    Share(widths, givens, room - words, shares);
    size_t g = 0;
    for (const ScreenPart& part : parts) {
      if (part.given && g < givens)
        AddShortened(part.text, shares[g++], rows);
      else
        PutShown(part.text, rows);
    }
    out.Put("\n");
    return;
  }
  Rows flow(room, rows);
  Chunk chunk[kMaxChunks];
  size_t count = 0;
  auto place = [&] {
    if (count > 0)
      flow.Place(chunk, count);
    count = 0;
  };
  auto add = [&](std::string_view text, bool given) {
    if (text.empty())
      return;
    if (count == kMaxChunks)
      place();
    chunk[count++] = {text, given, ScreenColumns(text)};
  };
  for (const ScreenPart& part : parts) {
    if (part.given) {
      add(part.text, true);
      continue;
    }
    size_t start = 0;
    for (size_t i = 0; i <= part.text.size(); ++i) {
      if (i == part.text.size() || part.text[i] == ' ') {
        add(part.text.substr(start, i - start), false);
        if (i < part.text.size())
          place();
        start = i + 1;
      }
    }
  }
  place();
  out.Put("\n");
}
