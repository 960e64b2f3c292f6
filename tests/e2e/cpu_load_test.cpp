// End-to-end test of the viewer's CPU use once idle: the real binary on a
// private Xvfb, its CPU time read from /proc.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

// Xlib defines macros such as None and Bool: included after gtest and OpenCV.
#include "reliability.h"

namespace e2e {
namespace {

// Kernel ticks of user and system time of a process, all threads together.
std::optional<unsigned long long> cpuTicks(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) {
        return std::nullopt;
    }
    // After the command name: state is field 3, utime 14 and stime 15.
    std::istringstream fields(stat.substr(end + 2));
    std::vector<std::string> words;
    for (std::string word; fields >> word && words.size() < 13;) {
        words.push_back(word);
    }
    if (words.size() < 13) {
        return std::nullopt;
    }
    return std::stoull(words[11]) + std::stoull(words[12]);
}

// Once painted, the viewer only serves a 25 ms timer: idle, it must not spin.
TEST_F(Reliability, IdleViewerUsesLittleCpu) {
    const cv::Mat picture = makePicture();
    ASSERT_TRUE(cv::imwrite((dataDir / "Kelpo.jpg").string(), picture));
    ASSERT_NO_FATAL_FAILURE(
        startViewer(cv::imread((dataDir / "Kelpo.jpg").string(), cv::IMREAD_COLOR)));
    const std::optional<unsigned long long> before = cpuTicks(viewer);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(4)); // the measured idle interval
    const std::optional<unsigned long long> after = cpuTicks(viewer);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(before && after);
    const double share =
        static_cast<double>(*after - *before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
    RecordProperty("idle_cpu_percent", std::to_string(share * 100));
    EXPECT_LT(share, 0.05) << "idle CPU use " << share * 100 << "% of one core";
    EXPECT_TRUE(isRunning(viewer));
}

} // namespace
} // namespace e2e
