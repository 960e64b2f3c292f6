// What a user feels with a large photo: the time from starting the viewer to
// each of its windows showing the picture, from the key `r` to the GL window
// showing it converted, and the viewer's peak resident memory. Each is set
// beside its floor, measured in the same run with the least programs that do
// the same visible work (floor_cv_window, floor_gl_window), on the same
// private Xvfb with the same photo-like pictures, made here with OpenCV. The
// programs run in turn, several times each, and a table of medians and
// ratios ends the output, followed by what fresh memory costs here.
//
// A window counts as showing a picture once a few pixels read back from it
// (XGetImage of tiny areas, every few milliseconds) are those of the picture.
// Both windows must lie on the screen to be read, so the screen is as wide
// as both side by side and only their top rows are looked at.
//
// Usage: felt_bench [--viewer PATH] [--runs N] [--sizes 24,108] [--keep]
#include <sys/mman.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

// Xlib defines macros such as None and Bool: included after OpenCV.
#include "x_session.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using e2e::Millis;

struct PictureSize {
    const char *name; // also what --sizes takes
    int width, height;
};

const PictureSize pictureSizes[] = {{"24", 6000, 4000}, {"108", 12000, 9000}};

// Both windows carry the picture's file name as their title.
const char *const title = "Kelpo.jpg";

// The screen's height; the pixels looked at lie in the rows above `lookRows`.
constexpr int screenHeight = 1080;
constexpr int lookRows = 1000;
// Qt's window may be a little larger than the picture and put it a few
// pixels in; offsets up to this are searched.
constexpr int qtOffsetSpan = 16;
// The GL window opens this far right of the OpenCV window's picture.
constexpr int windowGap = 100;

constexpr Millis pollPeriod(4);
constexpr Millis showTimeout(180000);
constexpr Millis exitTimeout(15000);
// After both windows show, a short rest before `r`: a repaint for a late
// Expose event, when there is one, then has passed.
constexpr Millis settleTime(500);

enum Program { viewerProgram, cvFloorProgram, glFloorProgram, programCount };

const char *const programNames[programCount] = {"viewer", "OpenCV floor", "GL floor"};

// One measurement of one program; negative where not measured.
struct Sample {
    double cvShows = -1;   // s from exec
    double glShows = -1;   // s from exec
    double converted = -1; // s from sending `r`
    double peakMb = -1;    // VmHWM
};

// A pixel to look at and what it must be.
struct Probe {
    int x, y;      // in the window's picture
    cv::Vec3b bgr; // expected
};

// The pixels that tell each window's state apart.
struct Probes {
    std::vector<Probe> cv;          // the picture in the OpenCV window
    std::vector<Probe> glStart;     // the GL window before `r`
    std::vector<Probe> glConverted; // and after
};

struct Session {
    e2e::XServer x;
    fs::path root, workDir, xdg;
    int glX = 0;
    Probes probes;
};

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A photo-like picture: smooth light and colour, soft-edged shapes and fine
// grain, so that the JPEG decoder works as hard as on a real photo.
cv::Mat makePhoto(int width, int height, unsigned seed) {
    cv::RNG rng(seed);
    cv::Mat coarse(6, 9, CV_8UC3);
    rng.fill(coarse, cv::RNG::UNIFORM, 20, 235);
    cv::Mat photo;
    cv::resize(coarse, photo, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
    const int unit = std::max(1, width / 200);
    const auto colour = [&] {
        return cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
    };
    const auto point = [&] { return cv::Point(rng.uniform(0, width), rng.uniform(0, height)); };
    for (int i = 0; i < 80; ++i) {
        const cv::Size axes(rng.uniform(unit, 20 * unit), rng.uniform(unit, 20 * unit));
        cv::ellipse(photo, point(), axes, rng.uniform(0, 180), 0, 360, colour(), cv::FILLED,
                    cv::LINE_AA);
    }
    for (int i = 0; i < 40; ++i) {
        const cv::Point corner = point();
        const cv::Point other =
            corner + cv::Point(rng.uniform(unit, 30 * unit), rng.uniform(unit, 30 * unit));
        cv::rectangle(photo, corner, other, colour(), cv::FILLED, cv::LINE_AA);
    }
    for (int i = 0; i < 60; ++i) {
        cv::line(photo, point(), point(), colour(), rng.uniform(1, unit), cv::LINE_AA);
    }
    cv::Mat grain(height, width, CV_8SC3);
    rng.fill(grain, cv::RNG::NORMAL, 0, 5);
    cv::add(photo, grain, photo, cv::noArray(), CV_8UC3);
    return photo;
}

cv::Vec3b reversed(const cv::Vec3b &p) {
    return cv::Vec3b(p[2], p[1], p[0]);
}

// Pixels spread over the visible rows. In the GL window, before `r` the
// buffer's first row is at the bottom and its bytes are read as red, green,
// blue; after `r` the picture is upright and true. Each GL probe differs
// between the two states, so the change can be seen.
Probes chooseProbes(const cv::Mat &picture) {
    const double across[] = {0.04, 0.23, 0.41, 0.58, 0.77, 0.93};
    const int down[] = {40, 820, 260, 960, 530, 130};
    Probes probes;
    for (size_t i = 0; i < std::size(across); ++i) {
        int x = static_cast<int>(across[i] * picture.cols);
        const int y = down[i];
        probes.cv.push_back({x, y, picture.at<cv::Vec3b>(y, x)});
        while (x + 1 < picture.cols && reversed(picture.at<cv::Vec3b>(picture.rows - 1 - y, x)) ==
                                           picture.at<cv::Vec3b>(y, x)) {
            ++x;
        }
        probes.glStart.push_back({x, y, reversed(picture.at<cv::Vec3b>(picture.rows - 1 - y, x))});
        probes.glConverted.push_back({x, y, picture.at<cv::Vec3b>(y, x)});
    }
    return probes;
}

bool glShows(Display *dpy, Window win, const std::vector<Probe> &probes) {
    for (const Probe &p : probes) {
        const cv::Mat pixel = e2e::readWindowArea(dpy, win, p.x, p.y, 1, 1);
        if (pixel.empty() || pixel.at<cv::Vec3b>(0, 0) != p.bgr) {
            return false;
        }
    }
    return true;
}

// Whether every probe appears at one common offset in Qt's window.
bool cvShows(Display *dpy, Window win, const std::vector<Probe> &probes) {
    std::vector<cv::Mat> areas;
    for (const Probe &p : probes) {
        areas.push_back(e2e::readWindowArea(dpy, win, p.x, p.y, qtOffsetSpan, qtOffsetSpan));
        if (areas.back().empty()) {
            return false;
        }
    }
    for (int dy = 0; dy < qtOffsetSpan; ++dy) {
        for (int dx = 0; dx < qtOffsetSpan; ++dx) {
            bool all = true;
            for (size_t i = 0; all && i < probes.size(); ++i) {
                all = areas[i].at<cv::Vec3b>(dy, dx) == probes[i].bgr;
            }
            if (all) {
                return true;
            }
        }
    }
    return false;
}

long statusKb(pid_t pid, const char *field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t length = strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0) {
            return std::atol(line.c_str() + length);
        }
    }
    return -1;
}

// The value after `key ` in a program's output, or -1 while it is not there.
long printedValue(const std::string &text, const std::string &key) {
    const size_t at = text.find(key + " ");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size() + 1);
}

std::string pathOf(Program program, const std::string &viewer) {
    switch (program) {
    case viewerProgram: return viewer;
    case cvFloorProgram: return FLOOR_CV_BINARY;
    default: return FLOOR_GL_BINARY;
    }
}

void waitForNoWindows(Display *dpy) {
    e2e::waitUntil([&] { return e2e::findWindows(dpy, title).empty(); }, exitTimeout);
}

// Starts `program`, times its windows and its `r`, reads its peak memory and
// ends it. Returns a sample with -1 where something did not show in time.
Sample runOnce(Session &s, Program program, const std::string &viewer) {
    Sample sample;
    e2e::ChildSetup setup;
    setup.program = pathOf(program, viewer);
    if (program != cvFloorProgram) {
        setup.args = {"-geometry", "+" + std::to_string(s.glX) + "+0"};
    }
    setup.workDir = s.workDir.string();
    setup.display = s.x.display;
    setup.runtimeDir = s.xdg.string();
    setup.stdoutPath = (s.root / "stdout.txt").string();
    setup.stderrPath = (s.root / "stderr.txt").string();
    const bool wantCv = program != glFloorProgram;
    const bool wantGl = program != cvFloorProgram;

    const Clock::time_point start = Clock::now();
    pid_t pid = e2e::startChild(setup);
    e2e::WindowInfo cvWin, glWin;
    while ((wantCv && sample.cvShows < 0) || (wantGl && sample.glShows < 0)) {
        if (Clock::now() - start > showTimeout || !e2e::isRunning(pid)) {
            fprintf(stderr, "  %s: a window did not show the picture\n", programNames[program]);
            e2e::stopChild(&pid);
            return Sample();
        }
        if ((wantCv && cvWin.id == 0) || (wantGl && glWin.id == 0)) {
            for (const e2e::WindowInfo &w : e2e::findWindows(s.x.dpy, title)) {
                (w.x == s.glX && w.y == 0 ? glWin : cvWin) = w;
            }
        }
        if (cvWin.id != 0 && sample.cvShows < 0 && cvShows(s.x.dpy, cvWin.id, s.probes.cv)) {
            sample.cvShows = secondsSince(start);
        }
        if (glWin.id != 0 && sample.glShows < 0 && glShows(s.x.dpy, glWin.id, s.probes.glStart)) {
            sample.glShows = secondsSince(start);
        }
        std::this_thread::sleep_for(pollPeriod);
    }
    std::this_thread::sleep_for(settleTime);

    if (program == glFloorProgram) {
        // The floor prints its peak before making its converted copy.
        const std::string stdoutPath = setup.stdoutPath;
        e2e::waitUntil([&] { return e2e::readFile(stdoutPath).find("ready") != std::string::npos; },
                       showTimeout);
        sample.peakMb = static_cast<double>(printedValue(e2e::readFile(stdoutPath), "peak_kB"));
    }
    if (wantGl) {
        const Clock::time_point pressed = Clock::now();
        e2e::pressKey(s.x.dpy, glWin, XK_r);
        while (!glShows(s.x.dpy, glWin.id, s.probes.glConverted)) {
            if (Clock::now() - pressed > showTimeout) {
                fprintf(stderr, "  %s: `r` did not show the converted picture\n",
                        programNames[program]);
                break;
            }
            std::this_thread::sleep_for(pollPeriod);
        }
        if (Clock::now() - pressed <= showTimeout) {
            sample.converted = secondsSince(pressed);
        }
    }
    if (program != glFloorProgram) {
        sample.peakMb = static_cast<double>(statusKb(pid, "VmHWM:"));
    }
    sample.peakMb = sample.peakMb < 0 ? -1 : sample.peakMb / 1024.0;

    if (program == viewerProgram) {
        e2e::pressKey(s.x.dpy, glWin, XK_Escape);
        if (!e2e::waitForExit(&pid, exitTimeout)) {
            fprintf(stderr, "  viewer: still running after ESC; ended\n");
        }
    }
    e2e::stopChild(&pid);
    waitForNoWindows(s.x.dpy);
    return sample;
}

double median(std::vector<double> values) {
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v < 0; }),
                 values.end());
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
}

struct Options {
    std::string viewer = VIEWER_BINARY;
    int runs = 5;
    std::vector<PictureSize> sizes;
    bool keep = false;
};

bool parseOptions(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--viewer" && hasValue) {
            // The programs start in the pictures' tree: a relative path would
            // no longer name the file.
            options->viewer = fs::absolute(argv[++i]).string();
        } else if (arg == "--runs" && hasValue) {
            options->runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--sizes" && hasValue) {
            std::stringstream list(argv[++i]);
            std::string name;
            while (std::getline(list, name, ',')) {
                const auto *found =
                    std::find_if(std::begin(pictureSizes), std::end(pictureSizes),
                                 [&](const PictureSize &p) { return name == p.name; });
                if (found == std::end(pictureSizes)) {
                    fprintf(stderr, "No picture size %s (there are 24 and 108)\n", name.c_str());
                    return false;
                }
                options->sizes.push_back(*found);
            }
        } else if (arg == "--keep") {
            options->keep = true;
        } else {
            fprintf(stderr, "Usage: felt_bench [--viewer PATH] [--runs N] [--sizes 24,108] "
                            "[--keep]\n");
            return false;
        }
    }
    if (options->sizes.empty()) {
        options->sizes.assign(std::begin(pictureSizes), std::end(pictureSizes));
    }
    return true;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// What fresh memory costs one process here: the time to touch each further
// half gigabyte of newly mapped memory, in microseconds per 4 KB page. On a
// virtual machine whose host backs only part of the guest's free memory
// (memory the guest frees is handed back to the host), the first part is
// cheap and the rest costs several times as much; a program that needs more
// fresh memory than its floors, as the viewer does with both windows, then
// pays more per page than they do.
std::vector<double> freshPageCosts() {
    constexpr size_t step = size_t{512} << 20;
    constexpr int steps = 8;
    constexpr size_t page = 4096;
    std::vector<double> costs;
    std::vector<void *> blocks;
    for (int i = 0; i < steps; ++i) {
        void *block =
            mmap(nullptr, step, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) {
            break;
        }
        blocks.push_back(block);
        auto *bytes = static_cast<volatile unsigned char *>(block);
        const Clock::time_point start = Clock::now();
        for (size_t at = 0; at < step; at += page) {
            bytes[at] = 1;
        }
        costs.push_back(secondsSince(start) * 1e6 / static_cast<double>(step / page));
    }
    for (void *block : blocks) {
        munmap(block, step);
    }
    return costs;
}

// The medians of one size: [metric][program].
struct SizeResult {
    PictureSize size;
    double median[4][programCount]; // [measure][program]
};

void printRow(const char *size, const char *what, double viewer, double floor, const char *unit,
              const char *goal) {
    char ratio[16] = "-";
    if (viewer > 0 && floor > 0) {
        snprintf(ratio, sizeof ratio, "%.2f", viewer / floor);
    }
    printf("%-7s %-34s %9.3f %9.3f %-3s %6s  %s\n", size, what, viewer, floor, unit, ratio, goal);
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        return 2;
    }
    std::string pattern = (fs::temp_directory_path() / "felt_bench_XXXXXX").string();
    if (mkdtemp(&pattern[0]) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const fs::path top = pattern;
    printf("Viewer: %s\nLoad average at start: %s\n", options.viewer.c_str(),
           loadAverage().c_str());
    fflush(stdout);
    fprintf(stderr, "Measuring what fresh memory costs ...\n");
    const std::vector<double> pageCosts = freshPageCosts();

    std::vector<SizeResult> results;
    for (const PictureSize &size : options.sizes) {
        Session s;
        s.root = top / size.name;
        s.workDir = s.root / "a" / "b";
        s.xdg = s.root / "xdg";
        fs::create_directories(s.root / "_Data");
        fs::create_directories(s.workDir);
        fs::create_directory(s.xdg);
        fs::permissions(s.xdg, fs::perms::owner_all);

        fprintf(stderr, "%s MP: making a %dx%d photo-like JPEG ...\n", size.name, size.width,
                size.height);
        const std::string picturePath = (s.root / "_Data" / title).string();
        {
            const cv::Mat photo = makePhoto(size.width, size.height, 14);
            if (!cv::imwrite(picturePath, photo, {cv::IMWRITE_JPEG_QUALITY, 92})) {
                fprintf(stderr, "Could not write %s\n", picturePath.c_str());
                return 1;
            }
        }
        s.probes = chooseProbes(cv::imread(picturePath, cv::IMREAD_COLOR));
        s.glX = size.width + windowGap;
        const std::string screen = std::to_string(2 * size.width + 2 * windowGap) + "x" +
                                   std::to_string(screenHeight) + "x24";
        std::string error;
        if (!e2e::startXServer(&s.x, (s.root / "xvfb.log").string(), &error, screen)) {
            fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }

        std::vector<Sample> samples[programCount];
        for (int run = 0; run < options.runs; ++run) {
            fprintf(stderr, "%s MP: run %d of %d\n", size.name, run + 1, options.runs);
            // Each run starts with another program, so a busy spell on the
            // machine does not always hit the same one.
            for (int k = 0; k < programCount; ++k) {
                const auto program = static_cast<Program>((run + k) % programCount);
                samples[program].push_back(runOnce(s, program, options.viewer));
            }
        }
        e2e::stopXServer(&s.x);

        SizeResult r{size, {}};
        for (int p = 0; p < programCount; ++p) {
            std::vector<double> values[4];
            for (const Sample &one : samples[p]) {
                values[0].push_back(one.cvShows);
                values[1].push_back(one.glShows);
                values[2].push_back(one.converted);
                values[3].push_back(one.peakMb);
            }
            for (int m = 0; m < 4; ++m) {
                r.median[m][p] = median(values[m]);
            }
        }
        results.push_back(r);
    }

    printf("\nFelt with a large photo: medians of %d runs of each program, interleaved; ratios "
           "from this run.\nLoad average at the end: %s\n\n",
           options.runs, loadAverage().c_str());
    printf("%-7s %-34s %9s %9s %-3s %6s  %s\n", "size", "what", "viewer", "floor", "", "ratio",
           "goal");
    for (const SizeResult &r : results) {
        const std::string name = std::string(r.size.name) + " MP";
        const double memoryFloor =
            r.median[3][cvFloorProgram] > 0 && r.median[3][glFloorProgram] > 0
                ? r.median[3][cvFloorProgram] + r.median[3][glFloorProgram]
                : -1;
        printRow(name.c_str(), "start -> OpenCV window shows", r.median[0][viewerProgram],
                 r.median[0][cvFloorProgram], "s", "<= 1.20");
        printRow(name.c_str(), "start -> GL window shows", r.median[1][viewerProgram],
                 r.median[1][glFloorProgram], "s", "<= 1.20");
        printRow(name.c_str(), "r -> GL window shows converted", r.median[2][viewerProgram],
                 r.median[2][glFloorProgram], "s", "<= 1.05");
        printRow(name.c_str(), "peak resident memory", r.median[3][viewerProgram], memoryFloor,
                 "MB", std::string(r.size.name) == "24" ? "< 870 MB" : "");
    }
    printf("\nFloors: the OpenCV window's is imread + namedWindow + imshow + a waitKey(1) loop "
           "(floor_cv_window);\nthe GL window's is imread + a bare freeglut window (RGBA, single "
           "buffer) drawn once with\nglDrawPixels (floor_gl_window); r's is that window "
           "repainting a converted copy made beforehand;\nmemory's is the two floor programs' "
           "peaks added (the GL one's before it makes that copy).\n");
    printf("\nFresh memory, microseconds per 4 KB page in each further 0.5 GB one process "
           "touches:\n");
    for (const double cost : pageCosts) {
        printf(" %.1f", cost);
    }
    printf("\n");
    if (options.keep) {
        printf("Kept %s\n", top.c_str());
    } else {
        fs::remove_all(top);
    }
    return 0;
}
