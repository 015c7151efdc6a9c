/*
 * Tests the calibration text format and reading the file from disk. A table of reader cases runs
 * each text through parse_calibration_text and expects either the exact error message or the
 * values of a fixed matrix and bias. Each case can override the two values it may change. The
 * writer test checks the exact output layout, and checks that formatting then parsing returns
 * every value bit for bit across many magnitudes. The last test checks read_utf8_file's messages
 * for a missing file, a directory, non-UTF-8 bytes and a device.
 */
#include "gyrotrim/calibration_file.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "ostrel_core/error.hpp"
#include "temp_dir.hpp"
#include "text_file.hpp"

namespace gyrotrim {
namespace {

// This message is for structural faults. A bad number piece gets "invalid float literal" with the
// piece quoted instead.
constexpr const char* kNotFormatted = "Calibration file not formatted correctly";
// The values 1 to 9 are stored column by column. The trailing ", ]" is part of the format.
constexpr const char* kSm = "SM = [1, 2, 3, 4, 5, 6, 7, 8, 9, ]";
constexpr const char* kBias = "bias = [0.01, -0.02, 0.03, ]";

struct ReaderCase {
  const char* name;
  std::string text;
  std::optional<std::string> error;  // the message, when the text is refused
  double sm_1_0 = 2.0;               // SM(1, 0), the second stored value
  double bias_0 = 0.01;
};

// Every part gets the line end, including the last, so the CR LF case ends each line with "\r\n".
std::string lines(std::initializer_list<std::string> parts, const char* end = "\n") {
  std::string text;
  for (const std::string& part : parts) text += part + end;
  return text;
}

TEST(CalibrationText, ReaderTable) {
  const double inf = std::numeric_limits<double>::infinity();
  // Lines may come in either order, and a later line of a kind replaces an earlier one. Unknown
  // lines are skipped. Values are pieces split at ", ", and pieces after the ninth or third value
  // are ignored, which is why a trailing CR is harmless. A bad number still fails even when a
  // valid line of the same kind follows.
  const ReaderCase cases[] = {
      {"SM then bias", lines({kSm, kBias}), std::nullopt},
      {"bias before SM", lines({kBias, kSm}), std::nullopt},
      {"other lines ignored", lines({"# calibration", "", kSm, "gyro = [1, 2, 3, ]", kBias}), std::nullopt},
      {"later SM line wins", lines({"SM = [9, 9, 9, 9, 9, 9, 9, 9, 9, ]", kBias, kSm}), std::nullopt},
      {"later bias line wins", lines({"bias = [5, 5, 5, ]", kSm, kBias}), std::nullopt},
      {"CR LF line ends", lines({kSm, kBias}, "\r\n"), std::nullopt},
      {"last line without line end, CR kept", std::string(kSm) + "\n" + kBias + "\r", std::nullopt},
      {"extra pieces ignored", lines({"SM = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, junk]", kBias}), std::nullopt},
      {"explicit plus sign", lines({"SM = [1, +2, 3, 4, 5, 6, 7, 8, 9, ]", kBias}), std::nullopt},
      {"overflow reads as infinity", lines({"SM = [1, 1e400, 3, 4, 5, 6, 7, 8, 9, ]", kBias}), std::nullopt,
       inf},
      {"nan", lines({kSm, "bias = [nan, 0, 0, ]"}), std::nullopt, 2.0,
       std::numeric_limits<double>::quiet_NaN()},
      {"missing SM", lines({kBias}), kNotFormatted},
      {"missing bias", lines({kSm}), kNotFormatted},
      {"empty file", "", kNotFormatted},
      {"blank before the prefix", lines({" SM = [1, 2, 3, 4, 5, 6, 7, 8, 9, ]", kBias}), kNotFormatted},
      {"no blank after the equals sign", lines({"SM =[1, 2, 3, 4, 5, 6, 7, 8, 9, ]", kBias}), kNotFormatted},
      {"CR line ends only", std::string(kSm) + "\r" + kBias + "\r", kNotFormatted},
      {"bracket right after the last value", lines({kSm, "bias = [0.01, -0.02, 0.03]"}),
       "invalid float literal \"0.03]\""},
      {"blank inside a number piece", lines({"SM = [1, 2, 3 , 4, 5, 6, 7, 8, 9, ]", kBias}),
       "invalid float literal \"3 \""},
      {"comma without blank", lines({"SM = [1,2, 3, 4, 5, 6, 7, 8, 9, ]", kBias}), "invalid float literal \"1,2\""},
      {"too few values", lines({kSm, "bias = [1, 2"}), kNotFormatted},
      {"a bad SM line even when a good one follows", lines({"SM = [x, ]", kSm, kBias}),
       "invalid float literal \"x\""},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      // A case with an error text must throw exactly that message.
      try {
        parse_calibration_text(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const ostrel_core::Error& error) {
        EXPECT_EQ(std::string(error.what()), *c.error);
      }
      continue;
    }
    const AccelerometerCalibration calibration = parse_calibration_text(c.text);
    // The file holds SM column by column.
    EXPECT_EQ(calibration.sm(0, 0), 1.0);
    // The second stored value lands at (1, 0), which confirms column order.
    EXPECT_EQ(calibration.sm(1, 0), c.sm_1_0);
    EXPECT_EQ(calibration.sm(2, 0), 3.0);
    EXPECT_EQ(calibration.sm(0, 1), 4.0);
    EXPECT_EQ(calibration.sm(2, 2), 9.0);
    // NaN never compares equal, so it is checked with std::isnan.
    if (std::isnan(c.bias_0)) {
      EXPECT_TRUE(std::isnan(calibration.bias[0]));
    } else {
      EXPECT_EQ(calibration.bias[0], c.bias_0);
      EXPECT_EQ(calibration.bias[1], -0.02);
      EXPECT_EQ(calibration.bias[2], 0.03);
    }
  }
}

TEST(CalibrationText, WriterFormatAndRoundTrip) {
  AccelerometerCalibration identity;
  // A default calibration's matrix is written as identity, as the expected text shows.
  identity.bias = Eigen::Vector3d(0.01, -0.02, 0.03);
  EXPECT_EQ(format_calibration_text(identity),
            "SM = [1, 0, 0, 0, 1, 0, 0, 0, 1, ]\nbias = [0.01, -0.02, 0.03, ]\n");

  AccelerometerCalibration columns;
  columns.sm << 1, 2, 3, 4, 5, 6, 7, 8, 9;  // comma initialiser fills row by row
  // The first 35 characters are exactly the SM line with its newline. Its order 1, 4, 7 shows the
  // matrix is written column by column.
  EXPECT_EQ(format_calibration_text(columns).substr(0, 35), "SM = [1, 4, 7, 2, 5, 8, 3, 6, 9, ]\n");

  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> value(-2.0, 2.0);
  for (int trial = 0; trial < 20; ++trial) {
    AccelerometerCalibration original;
    // The scale 10^(trial % 7 − 3) runs from 1e-3 to 1e3, and the bias sits near 1e-9, so the
    // round trip covers many magnitudes.
    for (int i = 0; i < 9; ++i) original.sm.data()[i] = value(random) * std::pow(10.0, trial % 7 - 3);
    for (int i = 0; i < 3; ++i) original.bias[i] = value(random) * 1e-9;
    const AccelerometerCalibration read = parse_calibration_text(format_calibration_text(original));
    // Exact equality requires the written text to keep every bit of each value.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(read.sm.data()[i], original.sm.data()[i]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read.bias[i], original.bias[i]);
  }
}

TEST(CalibrationFileReading, ErrorsNameTheFileAndTheCause) {
  const test_support::TempDir dir;
  const std::string good = dir.write("good.txt", lines({kSm, kBias}));
  EXPECT_EQ(read_utf8_file(good), lines({kSm, kBias}));

  // Returns the thrown message, or "accepted" when reading succeeded.
  const auto message_of = [](const std::string& path) -> std::string {
    try {
      read_utf8_file(path);
    } catch (const ostrel_core::Error& error) {
      return error.what();
    }
    return "accepted";
  };
  const std::string missing = dir.file("missing.txt");
  EXPECT_EQ(message_of(missing), "Could not open calibration file " + missing + ": No such file or directory");
  // A directory opens but fails at the read step, hence "read" and "Is a directory".
  EXPECT_EQ(message_of(dir.path().string()),
            "Could not read calibration file " + dir.path().string() + ": Is a directory");
  // A lone byte that is not valid UTF-8 is refused after the file has been read.
  const std::string latin1 = dir.write("latin1.txt", "bias = [\xE9, ]\n");
  EXPECT_EQ(message_of(latin1),
            "Could not read calibration file " + latin1 + ": stream did not contain valid UTF-8");
  // A device is never read: this one would never end.
  EXPECT_EQ(message_of("/dev/zero"), "Could not open calibration file /dev/zero: not a regular file");
}

}  // namespace
}  // namespace gyrotrim
