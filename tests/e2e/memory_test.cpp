// End-to-end test of the viewer's memory use: a whole session under
// valgrind's memcheck on a private Xvfb, with real key events.
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

// Xlib defines macros such as None and Bool: included after gtest and OpenCV.
#include "reliability.h"

namespace fs = std::filesystem;

namespace e2e {
namespace {

// Under valgrind start-up alone takes about 40 s on a busy machine.
constexpr Millis valgrindTimeout(300000);

// The full path of a program found on PATH, or "".
std::string findOnPath(const std::string &name) {
    const char *path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

class Valgrind : public Reliability {};

// A whole session under memcheck: no invalid access, no definite leak
// outside the suppressed system libraries, and a clean exit.
TEST_F(Valgrind, SessionIsMemcheckClean) {
    if (underWine()) {
        GTEST_SKIP() << "valgrind runs Linux programs: under Wine it would check Wine's loader "
                        "and libraries, not the Windows viewer's code";
    }
    const std::string valgrind = findOnPath("valgrind");
    if (valgrind.empty()) {
        GTEST_SKIP() << "valgrind is not installed";
    }
    const cv::Mat picture = makePicture();
    ASSERT_TRUE(cv::imwrite((dataDir / "Kelpo.jpg").string(), picture));
    const cv::Mat decoded = cv::imread((dataDir / "Kelpo.jpg").string(), cv::IMREAD_COLOR);
    const std::string log = (root / "valgrind.log").string();
    std::vector<std::string> args = {"--error-exitcode=99",
                                     "--leak-check=full",
                                     "--show-leak-kinds=definite",
                                     "--errors-for-leak-kinds=definite",
                                     std::string("--suppressions=") + VALGRIND_SUPPRESSIONS,
                                     "--log-file=" + log,
                                     VIEWER_BINARY};
    const std::vector<std::string> position = glPosition();
    args.insert(args.end(), position.begin(), position.end());
    ASSERT_NO_FATAL_FAILURE(launchProgram(valgrind, args));
    ASSERT_NO_FATAL_FAILURE(waitForWindows(glX, glY, valgrindTimeout));
    const cv::Mat start = asDrawnUnconverted(decoded);
    ASSERT_EQ(differingPixels(waitForPixels(gl, start, valgrindTimeout), start), 0u);
    ASSERT_NO_FATAL_FAILURE(settleStart(valgrindTimeout));

    press('r');
    EXPECT_EQ(differingPixels(waitForPixels(gl, decoded, valgrindTimeout), decoded), 0u);
    EXPECT_TRUE(printedOnlyMenus(2, valgrindTimeout));
    const std::string saved = encode(".jpg", decoded);
    press('s');
    EXPECT_TRUE(printedOnlyMenus(3, valgrindTimeout));
    EXPECT_TRUE(readFile((dataDir / "example.jpg").string()) == saved) << "after s";
    fs::remove(dataDir / "example.jpg");
    // After 'r' the next conversion brings the copy back to the loaded order.
    press('S');
    EXPECT_TRUE(printedOnlyMenus(4, valgrindTimeout));
    EXPECT_TRUE(readFile((dataDir / "example.jpg").string()) == saved) << "after S";
    press(27);
    const std::optional<int> status = waitForExit(&viewer, valgrindTimeout);
    const std::string report = readFile(log);
    EXPECT_EQ(status, std::optional<int>(0)) << report;
    EXPECT_EQ(report.find("Invalid read"), std::string::npos) << report;
    EXPECT_EQ(report.find("Invalid write"), std::string::npos) << report;
    // A helper process that a library forks writes its own
    // summary to the same log: every summary must be clean.
    size_t summaries = 0;
    for (const std::string &line : linesOf(report)) {
        if (line.find("ERROR SUMMARY: ") != std::string::npos) {
            ++summaries;
            EXPECT_NE(line.find("ERROR SUMMARY: 0 errors"), std::string::npos) << line;
        }
        if (line.find("definitely lost: ") != std::string::npos) {
            EXPECT_NE(line.find("definitely lost: 0 bytes"), std::string::npos) << line;
        }
    }
    EXPECT_GE(summaries, 1u) << report;
    EXPECT_EQ(stderrText(), "");
}

} // namespace
} // namespace e2e
