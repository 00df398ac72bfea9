/*
 * Pins the exact text of a fault report: kind, module and eight-digit hex address, then the
 * message and CR LF. One report object is reused, so each call must replace the earlier text.
 */
#include "fault.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FaultReport, HasTheFixedShapeWithLocationAndFullStop) {
  FaultReport report;
  FormatFaultReport({"EOutOfMemory", "Out of memory", 0x4A2Fu}, "splicant", report);
  EXPECT_EQ(report.view(),
            "Exception EOutOfMemory in module splicant at 00004A2F.\nOut of memory.\r\n");

  FormatFaultReport({"EConvertError", "Format result longer than 4096 characters", 0xDEADBEEFu},
                    "splicant.exe", report);
  EXPECT_EQ(report.view(),
            "Exception EConvertError in module splicant.exe at DEADBEEF.\n"
            "Format result longer than 4096 characters.\r\n");

  // A full stop is added only to a non-empty message that lacks one.
  FormatFaultReport({"EKind", "Ends with a stop.", 0}, "m", report);
  EXPECT_EQ(report.view(), "Exception EKind in module m at 00000000.\nEnds with a stop.\r\n");
  FormatFaultReport({"EKind", "", 0}, "m", report);
  EXPECT_EQ(report.view(), "Exception EKind in module m at 00000000.\n\r\n");

  // The overlong text is cut at 1024 bytes, and CR LF still follows, giving 1026.
  std::string long_module(2000, 'm');
  FormatFaultReport({"EOutOfMemory", "Out of memory", 1}, long_module.c_str(), report);
  EXPECT_EQ(report.size, 1024u + 2);
  EXPECT_EQ(report.view().substr(1024), "\r\n");
}

}  // namespace
