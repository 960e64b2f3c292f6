// End-to-end tests of saves that fail: over a directory and onto a full
// disk. The viewer reports each failure on one line and goes on, and the
// previous example.jpg stays. Each test runs the real binary on a private
// Xvfb and checks real pixels and files.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

// Xlib defines macros such as None and Bool: included after gtest and OpenCV.
#include "../private_mounts.h"
#include "reliability.h"

namespace fs = std::filesystem;

namespace e2e {
namespace {

const std::string saveError = "Could not save ../../_Data/example.jpg";

// The report after the `n`th menu in the merged output: "" if the text after
// it is not exactly one line of its own.
std::string reportAfterMenu(const std::string &output, size_t n) {
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        at = output.find(clearScreen + menuText, at);
        if (at == std::string::npos) {
            return "";
        }
        at += clearScreen.size() + menuText.size();
    }
    const size_t next = output.find(clearScreen, at);
    const std::string tail = output.substr(at, next == std::string::npos ? next : next - at);
    if (tail.size() < 2 || tail.front() != '\n' || tail.back() != '\n' ||
        countOf(tail, "\n") != 2) {
        return "";
    }
    return tail.substr(1, tail.size() - 2);
}

// example.jpg is a directory: renaming over it fails. Each failed save prints
// one line after its menu (so clearing the screen does not wipe it) and the
// viewer goes on. 'S' converts the GL copy before saving even so: the 'r'
// after it converts the copy back, and the repaint shows the start state.
TEST_F(Reliability, SaveOverADirectoryFailsAndTheViewerGoesOn) {
    const cv::Mat picture = makePicture();
    ASSERT_TRUE(cv::imwrite((dataDir / "Kelpo.jpg").string(), picture));
    const cv::Mat decoded = cv::imread((dataDir / "Kelpo.jpg").string(), cv::IMREAD_COLOR);
    fs::create_directory(dataDir / "example.jpg");
    writeBytes(dataDir / "example.jpg" / "keep", "kept");
    ASSERT_NO_FATAL_FAILURE(startViewer(decoded, true));
    // The merged output once the `n`th menu since the start has its report
    // line below it.
    const auto reportedAfter = [&](size_t n) {
        std::string output = menusAfterStart(n);
        waitUntil(
            [&] {
                output = readFile((root / "stdout.txt").string());
                return !reportAfterMenu(output, afterStart(n)).empty();
            },
            changeTimeout);
        return output;
    };

    press('s');
    std::string output = reportedAfter(1);
    EXPECT_EQ(output.rfind(menus(afterStart(1)), 0), 0u) << output;
    EXPECT_EQ(reportAfterMenu(output, afterStart(1)).rfind(saveError, 0), 0u) << output;

    press('S');
    output = reportedAfter(2);
    EXPECT_EQ(countOf(output, clearScreen), afterStart(2)) << output;
    EXPECT_EQ(reportAfterMenu(output, afterStart(2)).rfind(saveError, 0), 0u) << output;
    EXPECT_EQ(countOf(output, "\n" + saveError), 2u) << output;

    // The repaint's menu is printed after the picture is drawn.
    press('r');
    output = menusAfterStart(4);
    EXPECT_EQ(countOf(output, clearScreen), afterStart(4)) << output;
    EXPECT_TRUE(output.size() > menus(2).size() &&
                output.substr(output.size() - menus(2).size()) == menus(2))
        << "nothing but the two menus after 'r': " << output;
    const cv::Mat startState = asDrawnUnconverted(decoded);
    ASSERT_GT(differingPixels(startState, decoded), 0u);
    EXPECT_EQ(differingPixels(glPictureArea(grabWindow(x.dpy, gl), startState.size()), startState),
              0u)
        << "after S then r the GL copy should be back in its start state";

    EXPECT_TRUE(isRunning(viewer));
    EXPECT_TRUE(fs::is_directory(dataDir / "example.jpg"));
    EXPECT_EQ(entriesOf(dataDir / "example.jpg"), std::set<std::string>{"keep"});
    EXPECT_EQ(readFile((dataDir / "example.jpg" / "keep").string()), "kept");
    EXPECT_EQ(entriesOf(dataDir), (std::set<std::string>{"Kelpo.jpg", "example.jpg"}));
    EXPECT_EQ(readFile((root / "stderr.txt").string()), "");
}

// _Data is a tiny tmpfs with a noise picture whose JPEG cannot fit in the
// space left: the save fails while writing, the previous example.jpg stays
// byte for byte, no temporary file is left and the viewer goes on.
TEST_F(Reliability, SaveOntoAFullDiskKeepsThePreviousFile) {
    const std::string kelpo = encode(".jpg", makeNoise(201, 301), {cv::IMWRITE_JPEG_QUALITY, 95});
    const std::string previous = encode(".jpg", makePicture());
    const size_t page = 4096;
    const size_t roundUp = page - 1;
    const size_t size = (kelpo.size() + roundUp) / page * page +
                        (previous.size() + roundUp) / page * page + 2 * page;
    const std::string options = "size=" + std::to_string(size) + ",mode=0755";
    if (underWine32InVm()) {
        GTEST_SKIP() << "the i386 virtual machine sees this machine's files through the "
                        "emulator's share, which cannot see a mount in this test's own "
                        "namespace; the i386 root and the other viewers run this case";
    }
    const std::string noNamespace = privateMountNamespace();
    if (!noNamespace.empty()) {
        GTEST_SKIP() << noNamespace;
    }
    if (mount("tmpfs", dataDir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs on " << dataDir << " (" << strerror(errno)
                     << "); this test needs root or CAP_SYS_ADMIN";
    }
    mounted = true;
    writeBytes(dataDir / "Kelpo.jpg", kelpo);
    writeBytes(dataDir / "example.jpg", previous);
    ASSERT_EQ(readFile((dataDir / "Kelpo.jpg").string()), kelpo);
    ASSERT_EQ(readFile((dataDir / "example.jpg").string()), previous);
    const cv::Mat decoded = cv::imread((dataDir / "Kelpo.jpg").string(), cv::IMREAD_COLOR);
    struct statvfs space = {};
    ASSERT_EQ(statvfs(dataDir.c_str(), &space), 0);
    const size_t freeBytes = static_cast<size_t>(space.f_bavail) * space.f_frsize;
    ASSERT_GT(encode(".jpg", decoded).size(), freeBytes) << "the save would fit";

    ASSERT_NO_FATAL_FAILURE(startViewer(decoded));
    press('s');
    EXPECT_TRUE(printedOnlyMenus(1));
    press('S');
    EXPECT_TRUE(printedOnlyMenus(2));
    const std::vector<std::string> lines = linesOf(stderrText());
    ASSERT_EQ(lines.size(), 2u) << stderrText();
    for (const std::string &line : lines) {
        EXPECT_EQ(line.rfind(saveError, 0), 0u) << line;
    }
    press('x');
    EXPECT_TRUE(printedOnlyMenus(3)) << "the viewer no longer answers keys";
    EXPECT_TRUE(isRunning(viewer));
    EXPECT_TRUE(readFile((dataDir / "example.jpg").string()) == previous)
        << "the previous example.jpg was changed";
    EXPECT_EQ(entriesOf(dataDir), (std::set<std::string>{"Kelpo.jpg", "example.jpg"}));
    ASSERT_EQ(statvfs(dataDir.c_str(), &space), 0);
    EXPECT_EQ(static_cast<size_t>(space.f_bavail) * space.f_frsize, freeBytes)
        << "space is still taken";
}

} // namespace
} // namespace e2e
