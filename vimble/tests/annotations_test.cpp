/*
 * Tests annotation parsing and filtered rendering. Each ParseAnnotations case pairs text with the
 * expected map from name to line ranges, checked through parse_annotations. The RenderFiltered
 * tests compile whole configurations and compare the output of to_string_filtered. That output is
 * nullopt when nothing carries the requested name.
 */
#include "vimble/annotations.hpp"

#include <gtest/gtest.h>

#include "vimble/compile.hpp"

namespace vimble {

// Lets gtest print a failing range as (first, last) instead of raw bytes.
void PrintTo(const LineRange& range, std::ostream* os) { *os << "(" << range.first << ", " << range.last << ")"; }

namespace {

struct AnnotationCase {
  std::string name;
  std::string text;
  Annotations expected;
};

class ParseAnnotations : public ::testing::TestWithParam<AnnotationCase> {};

TEST_P(ParseAnnotations, RecordsLineRanges) { EXPECT_EQ(parse_annotations(GetParam().text), GetParam().expected); }

// Ranges are zero-based and inclusive. A region with no lines is written as first one past last,
// as {1, 0} in RegionBeforeBlankLine. The final lambda names each generated test after its case's
// name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseAnnotations,
    ::testing::Values(
        AnnotationCase{"AnyNumberOfHashes", "## @ speed\na = 1\n", {{"speed", {{1, 1}}}}},
        AnnotationCase{"OrdinaryComment", "# not @ here\na = 1\n", {}},
        AnnotationCase{"RegionBeforeBlankLine", "# @x\n\na = 1\n", {{"x", {{1, 0}}}}},
        AnnotationCase{"RegionOnTheLastLine", "a = 1\n# @x", {{"x", {{2, 1}}}}},
        AnnotationCase{"ConsecutiveRegions", "# @a\n# @b\nx = 1\n", {{"a", {{0, 0}}}, {"b", {{2, 2}}}}},
        AnnotationCase{"RegionUpToBlankLine", "# @r\nx = 1\n}\ny = 2\n\nz = 3\n", {{"r", {{1, 3}}}}},
        AnnotationCase{"BlockAnnotation", "# @b\n\nn {\n  c = 1\n  m {\n  }\n}\nd = 2\n", {{"b", {{2, 6}}}}},
        AnnotationCase{"BlockWithoutClosingLine", "# @b\nn {\n  x = 1\n", {{"b", {{1, 2}}}}},
        AnnotationCase{"NameRecordedTwice", "# @n\na = 1\n\n# @n\nb = 2\n", {{"n", {{1, 1}, {4, 4}}}}},
        AnnotationCase{"BlockInsideRegionKeepsItOpen", "# @r\na = 1\n# @b\nn {\n}\nc = 2\n",
                       {{"b", {{3, 4}}}, {"r", {{1, 5}}}}},
        AnnotationCase{"UnicodeWhiteSpaceIsTrimmed", "\u00a0 # @ x \u2003\n a = 1\n\u3000\nb = 2", {{"x", {{1, 1}}}}},
        AnnotationCase{"EmptyName", "#@\na = 1", {{"", {{1, 1}}}}},
        AnnotationCase{"CarriageReturns", "# @x\r\na = 1\r\n\r\nb = 2\r\n", {{"x", {{1, 1}}}}},
        AnnotationCase{"EmptyText", "", {}}),
    [](const ::testing::TestParamInfo<AnnotationCase>& info) { return info.param.name; });

// Turns off the drop warning so these throwaway compilations log no unused-variable warnings.
std::optional<std::string> render(const std::string& text, const std::string& filter) {
  Evaluated e = compile_code(text);
  e.history.set_warn_on_drop(false);
  return e.to_string_filtered(filter);
}

// Lines tagged core in two separate blocks come out regrouped. The one-line lidar block collapses
// to a dotted assignment and comes first. The nested map block keeps its indentation and trailing
// comment.
TEST(RenderFiltered, GroupsLinesByNamespace) {
  const std::string text =
      "# @general\n"
      "version = 1\n"
      "\n"
      "registration {\n"
      "  # @core\n"
      "  max_iter = 4\n"
      "  map {\n"
      "    resolution = 0.5m # voxel edge\n"
      "    capacity = 100000\n"
      "  }\n"
      "}\n"
      "\n"
      "lidar {\n"
      "  # @core\n"
      "  vendor = Ouster\n"
      "}\n";
  EXPECT_EQ(render(text, "core"),
            "lidar.vendor = Ouster\n"
            "\n"
            "registration {\n"
            "  max_iter = 4\n"
            "\n"
            "  map {\n"
            "    resolution = 0.5m # voxel edge\n"
            "    capacity = 100000\n"
            "  }\n"
            "}\n");
  // The general region stops at the blank line, so it covers only version = 1.
  EXPECT_EQ(render(text, "general"), "version = 1\n");
}

// A chain of single-entry blocks becomes one dotted assignment. The comment above gyro and its
// trailing comment both move above that assignment. The comment after gyro inside the block is
// dropped. A block with two entries keeps its braces under a dotted header.
TEST(RenderFiltered, InlinesSingleAssignmentsAndDottedChains) {
  const std::string text =
      "# @tune\n"
      "a = 1\n"
      "imu {\n"
      "  calibration {\n"
      "    # the bias\n"
      "    gyro = 0.1 # rad/s\n"
      "    # after\n"
      "  }\n"
      "}\n"
      "out {\n"
      "  sub {\n"
      "    k = 1\n"
      "    j = 2\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(render(text, "tune"),
            "a = 1\n"
            "\n"
            "# the bias\n"
            "# rad/s\n"
            "imu.calibration.gyro = 0.1\n"
            "\n"
            "out.sub {\n"
            "  k = 1\n"
            "  j = 2\n"
            "}\n");
}

// Inside a block, comment groups are separated by blank lines, and the one-entry box block inlines
// as box.min.
TEST(RenderFiltered, BlockAnnotationSeparatesCommentGroups) {
  const std::string text =
      "# @blk\n"
      "filter {\n"
      "  # range of points\n"
      "  distance = 1m..50m\n"
      "  # another\n"
      "  intensity = ..\n"
      "  box {\n"
      "    min = [0m, 0m]\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(render(text, "blk"),
            "filter {\n"
            "  # range of points\n"
            "  distance = 1m..50m\n"
            "\n"
            "  # another\n"
            "  intensity = ..\n"
            "\n"
            "  box.min = [0m, 0m]\n"
            "}\n");
}

// Two regions with the same name both render, so x appears with each of its values.
TEST(RenderFiltered, LinesCoveredTwiceAppearTwice) {
  const std::string text = "# @d\nx = 1\n\n# @d\nx = 2\n";
  EXPECT_EQ(render(text, "d"), "x = 1\nx = 2\n");
}

// The result is nullopt, not an empty string, when the name is not annotated or the text has no
// annotations at all.
TEST(RenderFiltered, UnknownAnnotationGivesNothing) {
  EXPECT_EQ(render("# @a\nx = 1\n", "b"), std::nullopt);
  EXPECT_EQ(render("x = 1\n", "a"), std::nullopt);
}

}  // namespace
}  // namespace vimble
