#include "stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "scratch.h"

namespace {

struct Taken {
  Ending result;
  std::string bytes;  // what the source holds afterwards, from position 0
  std::string rest;   // what was left in the pipe for the next reader
  bool in_memory;
  bool on_a_page;  // the bytes in memory start on a page, as reads from a pipe run fastest into
  int64_t src_pos_after;
  int64_t size_after;
};

// Takes a run from a pipe that holds `stream` and then ends.
Taken TakeFromPipe(const std::string& stream, int64_t src_pos, int64_t length) {
  int ends[2];
  EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
  int rest_reader = dup(ends[0]);
  Feeder writer(ends[1], stream);

  Taken t;
  {
    OpenedFile opened{platform::File(ends[0]), 0, -1, /*stream=*/true};
    CopyRequest request{"pipe", src_pos, "dest", 0, length};
    TakenSource taken = TakeStream(std::move(opened), request);
    const Source& source = taken.source;
    t.result = taken.outcome.ending;
    t.in_memory = source.in_memory != nullptr;
    t.on_a_page = reinterpret_cast<uintptr_t>(source.in_memory.get()) % 4096 == 0;
    t.src_pos_after = source.start;
    t.size_after = source.size;
    if (source.in_memory != nullptr) {
      t.bytes.assign(source.in_memory.get(), static_cast<size_t>(source.size));
    } else {
      EXPECT_FALSE(platform::IsStream(source.file)) << "the bytes went to a file";
      t.bytes.resize(static_cast<size_t>(source.size));
      for (int64_t at = 0; at < source.size;) {
        int64_t n = platform::ReadAt(source.file, t.bytes.data() + at,
                                     static_cast<size_t>(source.size - at), at);
        if (n <= 0)
          break;
        at += n;
      }
    }
  }
  char buffer[65536];
  ssize_t n;
  while ((n = read(rest_reader, buffer, sizeof buffer)) > 0)
    t.rest.append(buffer, static_cast<size_t>(n));
  close(rest_reader);
  writer.Join();
  return t;
}

TEST(TakeStream, TakesTheRunAndNothingPastIt) {
  constexpr int64_t kBound = kStreamInMemory;
  const int64_t sizes[] = {0, 1, 100, kBound - 1, kBound, kBound + 1, 2 * kBound + 5};
  const int64_t src_positions[] = {0, 3, kBound + 2};
  const int64_t lengths[] = {0, 7, kBound, kBound + 1, 3 * kBound};
  for (int64_t size : sizes) {
    // Every offset shows, so that a byte taken from the wrong place does.
    const std::string stream = Pattern(static_cast<size_t>(size));
    for (int64_t src_pos : src_positions) {
      for (int64_t length : lengths) {
        SCOPED_TRACE(testing::Message()
                     << "size " << size << ", src_pos " << src_pos << ", length " << length);
        Taken t = TakeFromPipe(stream, src_pos, length);
        ASSERT_EQ(t.result, Ending::kGoOn);
        int64_t start = std::min(src_pos, size);
        int64_t want = length == 0 ? size - start : std::min(length, size - start);
        EXPECT_EQ(t.size_after, want);
        EXPECT_EQ(t.src_pos_after, 0);
        EXPECT_TRUE(t.bytes == stream.substr(static_cast<size_t>(start), static_cast<size_t>(want)))
            << "the bytes taken differ";
        EXPECT_TRUE(t.rest == stream.substr(static_cast<size_t>(start + want)))
            << "bytes past the run were read";
        if (want > kBound) {
          EXPECT_FALSE(t.in_memory) << "more than the bound taken into memory";
        }
        // Through a buffer 16 bytes past a page, 256 MiB from a pipe took 1.6 times as long.
        EXPECT_TRUE(t.on_a_page) << "the stream's buffer does not start on a page";
      }
    }
  }
}

TEST(TakeStream, LeavesAnythingButAStreamAsItIs) {
  char name[] = "/tmp/splicant-stream-test-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  unlink(name);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  OpenedFile opened{platform::File(fd), 10};
  CopyRequest request{"file", 3, "dest", 0, 4};
  TakenSource taken = TakeStream(std::move(opened), request);
  EXPECT_EQ(taken.outcome.ending, Ending::kGoOn);
  EXPECT_EQ(taken.source.in_memory, nullptr);
  EXPECT_EQ(taken.source.start, 3);
  EXPECT_EQ(taken.source.size, 10);
}

}  // namespace
