/*
 * Checks exact bytes for three kinds of output: messages filled in from templates, fault reports,
 * and text sent through an output channel. Message and report tests format into a caller-owned
 * result and compare its view, covering the size limits too. Channel tests put a Recorder behind
 * the channel as its sink, so they see how the text was split into writes, not just the text. A
 * channel without a terminal holds a partial block until PassOn.
 */
#include "messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Format(std::string_view templ, std::initializer_list<MessageArg> args) {
  FormattedMessage out;
  EXPECT_TRUE(FormatMessage(templ, args, out));
  // Copied because the view refers to `out`, which ends with this call.
  return std::string(out.view());
}

TEST(FormatMessage, FillsPlaceholdersLeftToRight) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The numbers include values beyond 32 bits and INT64_MIN, which has no positive counterpart to
  // negate into. The name with a NUL needs explicit lengths: 8 bytes plus 21 of fixed text give
  // 29.
  const Case cases[] = {
      {Format(MsgOpenError, {"a.bin"}), "Error opening file a.bin !"},
      {Format(MsgBuffering, {"patch.bin", int64_t{64}}),
       "*> Buffering file patch.bin (64 bytes) ..."},
      {Format(MsgWriting, {int64_t{1024}, "target.bin"}),
       "*> Writing 1024 bytes to the file target.bin"},
      {Format(MsgReadError, {"s"}), "Error reading file s !"},
      {Format(MsgWriteError, {"d"}), "Error writing file d !"},
      {Format(MsgAborted, {}), "\r\nOperation aborted !"},
      {Format(MsgOverwritePrompt, {"d.bin", int64_t{8}, int64_t{32}}),
       "** It will OVERWRITE data in the file d.bin\r\n"
       "   8 bytes starting at position 32 !\r\n"
       "   Are you sure (Y/N) ? "},
      // A name is never a template: its % signs stand as they are.
      {Format(MsgOpenError, {"100%s %d %n %%.bin"}), "Error opening file 100%s %d %n %%.bin !"},
      {Format(MsgBuffering, {"n", int64_t{0}}), "*> Buffering file n (0 bytes) ..."},
      {Format(MsgBuffering, {"n", int64_t{-2147483648}}),
       "*> Buffering file n (-2147483648 bytes) ..."},
      {Format(MsgBuffering, {"n", int64_t{5368709120}}),
       "*> Buffering file n (5368709120 bytes) ..."},
      {Format(MsgBuffering, {"n", INT64_MIN}),
       "*> Buffering file n (-9223372036854775808 bytes) ..."},
      {Format(MsgOpenError, {std::string_view("nul\0byte", 8)}),
       std::string("Error opening file nul\0byte !", 29)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.got, c.want);
  // This is the unfilled template: 99 bytes of fixed text leave 6 for its three placeholders.
  EXPECT_EQ(MsgOverwritePrompt.size(), 105u);
}

TEST(FormatMessage, RefusesResultsLongerThan4096Bytes) {
  // "Error opening file " and " !" take 21 bytes around the name.
  FormattedMessage out;
  std::string name(4096 - 21, 'n');
  ASSERT_TRUE(FormatMessage(MsgOpenError, {name}, out));
  EXPECT_EQ(out.size, 4096u);
  // One byte more makes 4097, the shortest result that must be refused.
  name += 'n';
  EXPECT_FALSE(FormatMessage(MsgOpenError, {name}, out));
  EXPECT_FALSE(FormatMessage(MsgOpenError, {std::string(100000, 'x')}, out));
}

TEST(FaultReport, HasTheFixedShapeWithLocationAndFullStop) {
  // One report serves each call, so a shorter result must leave nothing of a longer one before it.
  FaultReport report;
  FormatFaultReport({"EOutOfMemory", "Out of memory", 0x4A2Fu}, "splicant", report);
  EXPECT_EQ(report.view(),
            "Exception EOutOfMemory in module splicant at 00004A2F.\nOut of memory.\r\n");

  FormatFaultReport({"EConvertError", "Format result longer than 4096 characters", 0xDEADBEEFu},
                    "splicant.exe", report);
  EXPECT_EQ(report.view(),
            "Exception EConvertError in module splicant.exe at DEADBEEF.\n"
            "Format result longer than 4096 characters.\r\n");

  // A message that ends in a full stop gets no second one, and an empty message gets none at all.
  FormatFaultReport({"EKind", "Ends with a stop.", 0}, "m", report);
  EXPECT_EQ(report.view(), "Exception EKind in module m at 00000000.\nEnds with a stop.\r\n");
  FormatFaultReport({"EKind", "", 0}, "m", report);
  EXPECT_EQ(report.view(), "Exception EKind in module m at 00000000.\n\r\n");

  std::string long_module(2000, 'm');
  FormatFaultReport({"EOutOfMemory", "Out of memory", 1}, long_module.c_str(), report);
  // The 1024-byte limit covers the text before the line end; the CR LF comes on top, so even a cut
  // report ends its line.
  EXPECT_EQ(report.size, 1024u + 2);
  EXPECT_EQ(report.view().substr(1024), "\r\n");
}

// Records every block the channel passes on.
struct Recorder {
  std::vector<std::string> writes;
  // Static, so it fits a plain function pointer; the recorder arrives through `context`. The bytes
  // are copied, so later changes to the channel's buffer cannot alter the record.
  static void Sink(void* context, const char* data, size_t size) {
    static_cast<Recorder*>(context)->writes.emplace_back(data, size);
  }
  // A channel that passes its text on to this recorder.
  OutputChannel Channel(bool terminal) {
    OutputChannel out;
    out.sink = Sink;
    // The recorder must stay alive and in place while the channel is used.
    out.context = this;
    out.terminal = terminal;
    return out;
  }
};

TEST(OutputChannel, TerminalGetsEveryWriteAtOnce) {
  Recorder rec;
  OutputChannel out = rec.Channel(true);
  Put(out, "** prompt ? ");
  EXPECT_EQ(rec.writes, std::vector<std::string>{"** prompt ? "});
  // Longer than a 128-byte block, yet it arrives as one write, and PassOn adds none.
  Put(out, std::string(300, 'x'));
  PassOn(out);
  ASSERT_EQ(rec.writes.size(), 2u);
  EXPECT_EQ(rec.writes[1].size(), 300u);
}

TEST(OutputChannel, FileOrPipeGetsBlocksOf128BytesInOrder) {
  Recorder rec;
  OutputChannel out = rec.Channel(false);

  // The 26-letter cycle does not divide 128, so the blocks start with 'a', 'y' and 'w', and a
  // swapped or repeated block shows.
  std::string text;
  for (int i = 0; i < 300; ++i)
    text += static_cast<char>('a' + i % 26);
  Put(out, text.substr(0, 100));
  EXPECT_TRUE(rec.writes.empty());  // line ends and prompts do not force it out
  // Now 127 bytes are held, one short of a block.
  Put(out, text.substr(100, 27));
  EXPECT_TRUE(rec.writes.empty());
  Put(out, text.substr(127, 173));  // crosses 128 and 256
  ASSERT_EQ(rec.writes.size(), 2u);
  EXPECT_EQ(rec.writes[0], text.substr(0, 128));
  EXPECT_EQ(rec.writes[1], text.substr(128, 128));
  // Of 300 bytes, two blocks took 256; this sends the remaining 44.
  PassOn(out);
  ASSERT_EQ(rec.writes.size(), 3u);
  EXPECT_EQ(rec.writes[2], text.substr(256));
  PassOn(out);  // nothing held: nothing passed on
  EXPECT_EQ(rec.writes.size(), 3u);
}

}  // namespace
