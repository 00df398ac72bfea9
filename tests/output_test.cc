#include "output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records every block the channel passes on.
struct Recorder {
  std::vector<std::string> writes;
  static void Sink(void* context, const char* data, size_t size) {
    static_cast<Recorder*>(context)->writes.emplace_back(data, size);
  }
  // A channel that passes its text on to this recorder.
  OutputChannel Channel(bool terminal) {
    OutputChannel out;
    out.sink = Sink;
    out.context = this;
    out.to_terminal = terminal;
    return out;
  }
};

TEST(OutputChannel, TerminalGetsEveryWriteAtOnce) {
  Recorder rec;
  OutputChannel out = rec.Channel(true);
  Write(out, "** prompt ? ");
  EXPECT_EQ(rec.writes, std::vector<std::string>{"** prompt ? "});
  Write(out, std::string(300, 'x'));
  Flush(out);
  ASSERT_EQ(rec.writes.size(), 2u);
  EXPECT_EQ(rec.writes[1].size(), 300u);
}

TEST(OutputChannel, FileOrPipeGetsBlocksOf128BytesInOrder) {
  Recorder rec;
  OutputChannel out = rec.Channel(false);

  std::string text;
  for (int i = 0; i < 300; ++i)
    text += static_cast<char>('a' + i % 26);
  Write(out, text.substr(0, 100));
  EXPECT_TRUE(rec.writes.empty());  // line ends and prompts do not force it out
  Write(out, text.substr(100, 27));
  EXPECT_TRUE(rec.writes.empty());
  Write(out, text.substr(127, 173));  // crosses 128 and 256
  ASSERT_EQ(rec.writes.size(), 2u);
  EXPECT_EQ(rec.writes[0], text.substr(0, 128));
  EXPECT_EQ(rec.writes[1], text.substr(128, 128));
  Flush(out);
  ASSERT_EQ(rec.writes.size(), 3u);
  EXPECT_EQ(rec.writes[2], text.substr(256));
  Flush(out);  // nothing held: nothing passed on
  EXPECT_EQ(rec.writes.size(), 3u);
}

}  // namespace
