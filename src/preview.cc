#include "preview.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "copy.h"
#include "keep.h"
#include "screen_text.h"

namespace {

// What is read of each side at a time.
constexpr int64_t kStep = int64_t{64} << 10;
// The most rows of bytes the view shows, each with its row of old and its row of new bytes.
constexpr int kViewRows = 4;

// Compares the replaced bytes with the run's, a step at a time, and keeps the view's bytes.
bool Compare(const SplicePlan& plan, const PreviewFiles& files, RunPreview& p) {
  // No larger than what is compared: a small patch's few bytes take no fresh memory from the
  // system, nor give it back.
  const auto step = static_cast<size_t>(std::clamp<int64_t>(p.replaced, 1, kStep));
  std::unique_ptr<char[]> old_bytes(new (std::nothrow) char[step]);
  std::unique_ptr<char[]> own(files.in_memory == nullptr ? new (std::nothrow) char[step] : nullptr);
  if (!old_bytes || (files.in_memory == nullptr && !own))
    return false;
  for (int64_t at = 0; at < p.replaced;) {
    int64_t n = std::min(kStep, p.replaced - at);
    if (!ReadWhole(files.dest, old_bytes.get(), n, plan.dst_pos + at).GoesOn())
      return false;
    const char* run = own.get();
    if (files.in_memory != nullptr)
      run = files.in_memory + plan.src_pos + at;
    else if (!ReadWhole(files.source, own.get(), n, plan.src_pos + at).GoesOn())
      return false;
    for (int64_t i = 0; i < n; ++i) {
      int64_t position = plan.dst_pos + at + i;
      if (p.first >= 0 && p.viewed < kViewBytes && position == p.first + p.viewed) {
        p.was[p.viewed] = static_cast<unsigned char>(old_bytes[static_cast<size_t>(i)]);
        p.now[p.viewed] = static_cast<unsigned char>(run[i]);
        ++p.viewed;
      }
      if (old_bytes[static_cast<size_t>(i)] == run[i])
        continue;
      if (p.first < 0) {
        p.first = position;
        p.was[0] = static_cast<unsigned char>(old_bytes[static_cast<size_t>(i)]);
        p.now[0] = static_cast<unsigned char>(run[i]);
        p.viewed = 1;
      }
      p.last = position;
      ++p.differing;
    }
    at += n;
  }
  return true;
}

// True where the bytes the run replaces would be kept although they are over the bound of what is
// kept by copying: where the file system shares the destination's blocks with a keeping file, as
// the keeping itself will ask it to. One block is asked, of a keeping file nobody sees, which goes
// when it is closed.
bool SharesBlocks(const SplicePlan& plan, const PreviewFiles& files) {
  platform::File probe = platform::CreateKeeping(files.dest, files.dest_name);
  if (!probe.IsOpen())
    return false;
  return platform::ShareBlocks(files.dest, plan.dst_pos, probe, plan.dst_pos % kKeepAlignment, 1);
}

}  // namespace

RunPreview PreviewRun(const SplicePlan& plan, const PreviewFiles& files) {
  RunPreview p;
  p.dst_pos = plan.dst_pos;
  p.length = plan.length;
  p.old_size = files.dest_size;
  // A run whose end no file can reach fails before anything is written, and says so then.
  p.new_size = files.dest_device || !plan.dest_end_reachable
                   ? files.dest_size
                   : std::max(files.dest_size, plan.dest_end);
  p.replaced = std::clamp<int64_t>(files.dest_size - plan.dst_pos, 0, plan.length);

  p.device = files.dest_device;
  const int64_t bound = p.device ? kComparedOnDevice : kComparedBound;
  p.past_bound = p.replaced > bound;
  if (!p.past_bound)
    p.compared = Compare(plan, files, p);
  if (!p.compared) {
    p.differing = 0;
    p.first = p.last = -1;
    p.viewed = 0;
  }

  if (p.replaced > 0 && files.dest_device) {
    p.unkept = RunPreview::Unkept::kDevice;
  } else if (p.replaced > kKeepBound) {
    // A run that lands on itself changes nothing and needs nothing kept.
    bool onto_itself = files.in_memory == nullptr && plan.src_pos == plan.dst_pos &&
                       platform::Relate(files.source, files.dest) == platform::Relation::kSame;
    if (!onto_itself && !SharesBlocks(plan, files))
      p.unkept = RunPreview::Unkept::kOverBound;
  }
  return p;
}

namespace {

// One line of the preview, its parts gathered and then fitted to the terminal as every other line
// for a person is (FitForScreen): broken at blanks, a name shortened in its middle, never broken.
class Line {
 public:
  Line() = default;
  // A line about the destination: "splicant: NAME: ".
  explicit Line(std::string_view dest_name) { Name(dest_name).Say(": "); }
  Line(const Line&) = delete;  // its parts point into its own digits
  Line& operator=(const Line&) = delete;

  // The tool's own words.
  Line& Say(std::string_view text) {
    if (count_ < kMostParts)
      parts_[count_++] = Words(text);
    return *this;
  }
  // A text given to the tool: a file's name, an argument.
  Line& Name(std::string_view text) {
    if (count_ < kMostParts)
      parts_[count_++] = Given(text);
    return *this;
  }
  Line& Number(int64_t value) {
    if (numbers_ == kMostNumbers)
      return *this;
    digits_[numbers_].AddDecimal(value);
    return Say(digits_[numbers_++].view());
  }
  // Hexadecimal, as a position is typed on the command line.
  Line& Position(int64_t value) {
    if (numbers_ == kMostNumbers)
      return *this;
    digits_[numbers_].AddHex(static_cast<uint64_t>(value), 1);
    return Say(digits_[numbers_++].view());
  }

  void End(size_t columns, PreviewText& out) const { FitForScreen({parts_, count_}, columns, out); }

 private:
  static constexpr size_t kMostParts = 48;
  static constexpr size_t kMostNumbers = 8;

  ScreenPart parts_[kMostParts] = {Words("splicant: ")};
  size_t count_ = 1;
  FixedText<24> digits_[kMostNumbers];
  size_t numbers_ = 0;
};

void AddHexByte(PreviewText& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char digits[2] = {kHex[byte >> 4], kHex[byte & 0xF]};
  out.Add({digits, 2});
}

// Rows of old and new bytes from the first that differs, as many to a row as fit the width (16, 8,
// 4, 2 or 1): the position of each row's first byte, its old bytes, then under them the new bytes
// where they differ and ".." where they do not. Nothing where not even one byte fits.
void DescribeView(const RunPreview& p, size_t columns, PreviewText& out) {
  const int64_t shown_end = std::min<int64_t>(p.viewed, p.last - p.first + 1);
  FixedText<24> widest;
  widest.AddHex(static_cast<uint64_t>(p.first + shown_end - 1), 1);
  const size_t digits = widest.size;
  const size_t room = ScreenRoom(columns);
  int per_row = 16;
  // "  " position " was " bytes, each two digits and a blank between two.
  while (per_row > 0 && 2 + digits + 5 + 3 * static_cast<size_t>(per_row) - 1 > room)
    per_row /= 2;
  if (per_row == 0)
    return;
  for (int row = 0; row < kViewRows && row * per_row < shown_end; ++row) {
    const int from = row * per_row;
    const int to = std::min<int>(from + per_row, static_cast<int>(shown_end));
    FixedText<24> position;
    position.AddHex(static_cast<uint64_t>(p.first + from), 1);
    out.Add("  ");
    for (size_t i = position.size; i < digits; ++i)
      out.Add(" ");
    out.Add(position.view());
    out.Add(" was");
    for (int i = from; i < to; ++i) {
      out.Add(" ");
      AddHexByte(out, p.was[i]);
    }
    out.Add("\n  ");
    for (size_t i = 0; i < digits; ++i)
      out.Add(" ");
    out.Add(" now");
    for (int i = from; i < to; ++i) {
      out.Add(" ");
      if (p.now[i] == p.was[i])
        out.Add("..");
      else
        AddHexByte(out, p.now[i]);
    }
    out.Add("\n");
  }
}

}  // namespace

void DescribePreview(const RunPreview& p, std::string_view dest_name, size_t columns,
                     PreviewText& out) {
  if (p.compared && p.replaced > 0) {
    Line line(dest_name);
    // "The bytes" are the run's where it lies wholly over the file; where it grows the file, only
    // those it replaces are compared, and the line says so.
    const bool whole = p.replaced == p.length;
    const std::string_view bytes = p.replaced == 1 ? " byte" : " bytes";
    if (p.differing == 0) {
      line.Say("the ").Number(p.replaced).Say(bytes);
      if (whole) {
        line.Say(p.replaced == 1 ? " already stands there:" : " already stand there:");
        line.Say(" no byte would change");
      } else {
        line.Say(" it replaces would not change");
      }
      line.End(columns, out);
    } else {
      if (p.differing == p.replaced)
        line.Say(p.replaced == 1 ? "the " : "all ");
      else
        line.Number(p.differing).Say(" of the ");
      line.Number(p.replaced).Say(bytes);
      if (!whole)
        line.Say(" it replaces");
      // Positions in hexadecimal, as they are typed on the command line.
      line.Say(p.differing == 1 ? " would change, at hex " : " would change, hex ");
      line.Position(p.first);
      if (p.differing > 1)
        line.Say(" to ").Position(p.last);
      line.Say(":").End(columns, out);
      DescribeView(p, columns, out);
    }
  } else if (p.past_bound) {
    // Said, so that silence on the bytes is not taken for bytes that would not change.
    Line line(dest_name);
    line.Say("the ").Number(p.replaced).Say(" bytes it replaces are more than the ");
    line.Number((p.device ? kComparedOnDevice : kComparedBound) >> 20);
    line.Say(p.device ? " MiB compared on a device: not compared" : " MiB compared: not compared");
    line.End(columns, out);
  }
  if (p.new_size > p.old_size) {
    Line line(dest_name);
    line.Say("it would grow from ").Number(p.old_size).Say(" to ").Number(p.new_size);
    line.Say(" bytes");
    if (p.dst_pos > p.old_size)
      line.Say(", with ").Number(p.dst_pos - p.old_size).Say(" zero bytes before the run");
    line.End(columns, out);
  }
  if (p.unkept != RunPreview::Unkept::kNo) {
    Line line(dest_name);
    line.Say("if interrupted or failed, the run stays partly written: the ");
    line.Number(p.replaced).Say(" bytes it replaces ");
    if (p.unkept == RunPreview::Unkept::kDevice) {
      line.Say("are on a device, whose bytes are never kept");
    } else {
      line.Say("are more than the ").Number(kKeepBound >> 20);
      line.Say(" MiB kept by copying, and this file system cannot share them");
    }
    line.End(columns, out);
  }
}

bool DescribeEmptyArguments(const std::vector<std::string>& args, size_t columns,
                            PreviewText& out) {
  static constexpr std::string_view kNames[5] = {"source_file", "src_pos", "dest_file", "dst_pos",
                                                 "length"};
  // Which arguments are empty while fewer than five have been taken, and where the first of them
  // would have stood.
  std::vector<size_t> empty;
  int first_slot = -1;
  std::string_view texts[5];
  int taken = 0;
  for (size_t i = 0; i < args.size() && taken < 5; ++i) {
    if (!args[i].empty()) {
      texts[taken++] = args[i];
      continue;
    }
    if (empty.empty())
      first_slot = taken;
    empty.push_back(i + 1);
  }
  if (empty.empty())
    return false;

  // However many there are, in words of their own.
  std::string which = empty.size() == 1 ? "argument " : "arguments ";
  for (size_t i = 0; i < empty.size(); ++i) {
    if (i > 0)
      which += i + 1 == empty.size() ? " and " : ", ";
    which += std::to_string(empty[i]);
  }
  Line line;
  line.Say(which).Say(empty.size() == 1 ? " is empty and left out" : " are empty and left out");
  bool moved = first_slot < taken;
  line.Say(moved ? ", so the ones after move up:" : ":");
  for (int slot = first_slot; slot < 5; ++slot) {
    line.Say(slot > first_slot ? ", " : " ").Say(kNames[slot]);
    if (texts[slot].empty()) {
      line.Say(" is not given");
      if (slot == 4 && taken == 4)
        line.Say(", which copies the rest of the source");
    } else {
      line.Say(" is ").Name(texts[slot]);
    }
  }
  line.End(columns, out);
  return true;
}
