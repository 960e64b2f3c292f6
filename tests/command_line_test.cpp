/*
 * Checks, from one table of command lines, how the display and geometry options are read and how
 * the display ones are removed. Each row becomes a writable argument list; the test first queries
 * the display and the size on the full list, then removes the display options in place and
 * compares what remains. The order matters, because the removal takes away what the display query
 * looks for.
 */
#include "command_line.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct CommandLine {
    const char *name;
    std::vector<std::string> args; // after the program's name
    const char *display;           // what displayOption gives; nullptr for none
    std::vector<std::string> kept; // what removeDisplayOptions leaves after the name
    // The last -geometry decides: "100x100" followed by "+1+2" gives false.
    bool givesSize;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name with a failure,
// instead of the bytes of the struct.
void PrintTo(const CommandLine &c, std::ostream *out) {
    *out << c.name;
}

// argv as main() gets it: the strings, then a null pointer.
struct Argv {
    explicit Argv(const std::vector<std::string> &args) : strings{"viewer"} {
        strings.insert(strings.end(), args.begin(), args.end());
        for (std::string &s : strings) {
            // Taken only once `strings` is complete, because growing it could move the strings and
            // leave these pointers dangling. A copied Argv would still point into the original's
            // strings.
            pointers.push_back(&s[0]);
        }
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(strings.size()); }
    std::vector<std::string> strings;
    std::vector<char *> pointers;
};

class GlutOptions : public testing::TestWithParam<CommandLine> {};

TEST_P(GlutOptions, AreReadAsGlutReadsThem) {
    const CommandLine &c = GetParam();
    Argv argv(c.args);
    const char *display = displayOption(argv.argc(), argv.pointers.data());
    if (c.display == nullptr) {
        EXPECT_EQ(display, nullptr) << display;
    } else {
        ASSERT_NE(display, nullptr);
        EXPECT_STREQ(display, c.display);
    }
    EXPECT_EQ(geometryGivesSize(argv.argc(), argv.pointers.data()), c.givesSize);

    // A count of its own for the removal to lower; `argv.argc()` keeps giving the original number.
    int argc = argv.argc();
    removeDisplayOptions(&argc, argv.pointers.data());
    std::vector<std::string> kept;
    for (int i = 1; i < argc; ++i) {
        ASSERT_NE(argv.pointers[i], nullptr) << i;
        kept.emplace_back(argv.pointers[i]);
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_STREQ(argv.pointers[0], "viewer");
    // The null has to move down with the arguments: DisplayAmongOthers goes from five entries, the
    // program's name included, to three, so index 3 must be null.
    EXPECT_EQ(argv.pointers[argc], nullptr) << "argv does not end in a null pointer";
    // What is left has no -display with a value for GLUT to open.
    EXPECT_EQ(displayOption(argc, argv.pointers.data()), nullptr);
}

// The closing lambda names each test after its row, so row names must be unique and hold no spaces
// or punctuation. In DisplayNamedLikeAnOption, -display takes "-geometry" as its value, which
// leaves "200x100" an ordinary argument and gives no size.
INSTANTIATE_TEST_SUITE_P(
    Table, GlutOptions,
    testing::Values(
        CommandLine{"None", {}, nullptr, {}, false},
        CommandLine{"OtherArguments", {"a", "b"}, nullptr, {"a", "b"}, false},
        CommandLine{"Display", {"-display", ":5"}, ":5", {}, false},
        CommandLine{"LastDisplayCounts", {"-display", ":5", "-display", ":6"}, ":6", {}, false},
        CommandLine{"DisplayAmongOthers", {"a", "-display", ":2", "b"}, ":2", {"a", "b"}, false},
        // Without a value it stays for GLUT to refuse, and names no display.
        CommandLine{"DisplayWithoutValue", {"-display"}, nullptr, {"-display"}, false},
        CommandLine{
            "LastDisplayWithoutValue", {"-display", ":2", "-display"}, ":2", {"-display"}, false},
        // An option's value is not read as an option.
        CommandLine{"DisplayNamedLikeAnOption",
                    {"-display", "-geometry", "200x100"},
                    "-geometry",
                    {"200x100"},
                    false},
        CommandLine{"GeometryValueLikeDisplay",
                    {"-geometry", "-display", ":5"},
                    nullptr,
                    {"-geometry", "-display", ":5"},
                    false},
        CommandLine{"GeometryKeptBesideDisplay",
                    {"-geometry", "200x100+5+6", "-display", ":1"},
                    ":1",
                    {"-geometry", "200x100+5+6"},
                    true},
        CommandLine{"GeometryPositionOnly",
                    {"-geometry", "+600+300"},
                    nullptr,
                    {"-geometry", "+600+300"},
                    false},
        CommandLine{
            "GeometrySizeOnly", {"-geometry", "640x480"}, nullptr, {"-geometry", "640x480"}, true},
        CommandLine{
            "GeometryCapitalX", {"-geometry", "640X480"}, nullptr, {"-geometry", "640X480"}, true},
        CommandLine{"LastGeometryCounts",
                    {"-geometry", "100x100", "-geometry", "+1+2"},
                    nullptr,
                    {"-geometry", "100x100", "-geometry", "+1+2"},
                    false},
        CommandLine{"GeometryWithoutValue", {"-geometry"}, nullptr, {"-geometry"}, false}),
    [](const testing::TestParamInfo<CommandLine> &info) { return std::string(info.param.name); });

} // namespace
