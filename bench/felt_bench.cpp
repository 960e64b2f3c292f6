// What a user feels with a large photo: the time from starting the viewer to
// each of its windows showing the picture, from the key `r` to the GL window
// showing it converted, and the viewer's peak resident memory once both
// windows show and again after `r`. Each is set beside its floor, measured
// in the same run with the least programs that do the same visible work
// (floor_cv_window, floor_gl_window), on the same private Xvfb with the same
// photo-like pictures, made here with OpenCV. A library loaded into every
// program (phase_memory.cpp) notes their resident memory after each phase of
// showing the picture, for a second table.
//
// One thread opens the viewer's OpenCV window and then its GL window, so its
// GL window can show no sooner than the one-thread bound: the OpenCV floor's
// time plus the GL floor's, less the start and imread that both floors pay
// (each prints when its imread is done). The GL window is set beside that
// bound.
//
// Each program runs once uncounted (the first start of a program pays for
// what the system has not cached yet), then in rounds whose orders form a
// Williams design: over its rounds every program takes every position and
// follows every other program equally often, so that neither a busy spell
// nor what the previous program left behind favours one. A table of medians,
// each with its spread (least and greatest), and ratios ends the output,
// followed by what fresh memory costs here. Given several viewers (copies of
// one binary, say), each gets its own rows.
//
// A window counts as showing a picture once a few pixels read back from it
// (XGetImage of tiny areas, every few milliseconds) are those of the picture.
// Both windows must lie on the screen to be read, so the screen is as wide
// as both side by side and only their top rows are looked at.
//
// Memory is taken at the same moments in every program: the peak (VmHWM)
// once both windows show and the GL floor has made its converted picture
// (in place, so that it holds one picture as the viewer's GL window does),
// and again once `r` has been drawn. The OpenCV floor has no `r`: its second
// reading is only later.
//
// Usage: felt_bench [--viewer PATH]... [--runs N] [--sizes 24,108] [--keep]
#include <sys/mman.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// CLOCK_MONOTONIC, the clock the floors print their imread times with.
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

// The most each memory row may be of its floors'.
constexpr double memoryGoal = 1.06;

// The phases phase_memory.cpp notes, in the viewer's order, with their names
// in the table.
constexpr const char *phaseKeys[] = {"read",      "decoded", "cv-window", "copies",
                                     "gl-window", "frame-1", "frame-2"};
constexpr const char *phaseNames[] = {"file read",           "decoded",
                                      "OpenCV window shown", "GL copy written, GL window next",
                                      "GL window made",      "GL window's first frame",
                                      "first repaint (r)"};
constexpr size_t phaseCount = std::size(phaseKeys);

enum class Kind { viewer, cvFloor, glFloor };

struct Program {
    Kind kind;
    std::string name; // in the progress lines and the table
    std::string path;
};

std::array<double, phaseCount> unmeasured() {
    std::array<double, phaseCount> values{};
    values.fill(-1);
    return values;
}

// One measurement of one program; negative where not measured.
struct Sample {
    double cvShows = -1;      // s from exec
    double glShows = -1;      // s from exec
    double converted = -1;    // s from sending `r`
    double peakStartMb = -1;  // VmHWM once both windows show
    double peakAfterRMb = -1; // VmHWM once `r` is drawn
    double read = -1;         // s from exec to imread done (floors)
    // VmRSS and VmHWM after each phase, MB.
    std::array<double, phaseCount> phaseRss = unmeasured(), phasePeak = unmeasured();
};

enum Measure {
    cvMeasure,
    glMeasure,
    convertedMeasure,
    peakStartMeasure,
    peakAfterRMeasure,
    readMeasure,
    phaseMeasures, // then each phase's RSS and its peak
    measureCount = phaseMeasures + 2 * phaseCount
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

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double peakMbOf(pid_t pid) {
    const long kb = statusKb(pid, "VmHWM:");
    return kb < 0 ? -1 : static_cast<double>(kb) / 1024.0;
}

// The phases in phase_memory.cpp's log: "name rss_kB hwm_kB" lines.
void readPhases(const std::string &log, Sample *sample) {
    sample->phaseRss.fill(-1);
    sample->phasePeak.fill(-1);
    std::istringstream lines(log);
    std::string name;
    long rss = 0, peak = 0;
    while (lines >> name >> rss >> peak) {
        for (size_t p = 0; p < phaseCount; ++p) {
            if (name == phaseKeys[p] && sample->phaseRss[p] < 0) {
                sample->phaseRss[p] = static_cast<double>(rss) / 1024.0;
                sample->phasePeak[p] = static_cast<double>(peak) / 1024.0;
            }
        }
    }
}

void waitForNoWindows(Display *dpy) {
    e2e::waitUntil([&] { return e2e::findWindows(dpy, title).empty(); }, exitTimeout);
}

// Starts `program`, times its windows and its `r`, reads its peak memory and
// ends it. Returns a sample with -1 where something did not show in time.
Sample runOnce(Session &s, const Program &program) {
    Sample sample;
    e2e::ChildSetup setup;
    setup.program = program.path;
    if (program.kind != Kind::cvFloor) {
        setup.args = {"-geometry", "+" + std::to_string(s.glX) + "+0"};
    }
    setup.workDir = s.workDir.string();
    setup.display = s.x.display;
    setup.runtimeDir = s.xdg.string();
    setup.stdoutPath = (s.root / "stdout.txt").string();
    setup.stderrPath = (s.root / "stderr.txt").string();
    const std::string phaseLog = (s.root / "phases.txt").string();
    fs::remove(phaseLog);
    setup.environment = {std::string("LD_PRELOAD=") + FELT_PHASES_LIBRARY,
                         "FELT_PHASE_LOG=" + phaseLog};
    const bool wantCv = program.kind != Kind::glFloor;
    const bool wantGl = program.kind != Kind::cvFloor;

    const double startSeconds = monotonicSeconds();
    const Clock::time_point start = Clock::now();
    pid_t pid = e2e::startChild(setup);
    e2e::WindowInfo cvWin, glWin;
    while ((wantCv && sample.cvShows < 0) || (wantGl && sample.glShows < 0)) {
        if (Clock::now() - start > showTimeout || !e2e::isRunning(pid)) {
            fprintf(stderr, "  %s: a window did not show the picture\n", program.name.c_str());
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

    if (program.kind != Kind::viewer) {
        const long readAt = printedValue(e2e::readFile(setup.stdoutPath), "read_at_ns");
        if (readAt > 0) {
            sample.read = static_cast<double>(readAt) * 1e-9 - startSeconds;
        }
    }
    if (program.kind == Kind::glFloor) {
        const std::string stdoutPath = setup.stdoutPath;
        e2e::waitUntil([&] { return e2e::readFile(stdoutPath).find("ready") != std::string::npos; },
                       showTimeout);
    }
    sample.peakStartMb = peakMbOf(pid);
    if (wantGl) {
        const Clock::time_point pressed = Clock::now();
        e2e::pressKey(s.x.dpy, glWin, XK_r);
        while (!glShows(s.x.dpy, glWin.id, s.probes.glConverted)) {
            if (Clock::now() - pressed > showTimeout) {
                fprintf(stderr, "  %s: `r` did not show the converted picture\n",
                        program.name.c_str());
                break;
            }
            std::this_thread::sleep_for(pollPeriod);
        }
        if (Clock::now() - pressed <= showTimeout) {
            sample.converted = secondsSince(pressed);
        }
        // The window shows the repaint before its glFinish has returned.
        e2e::waitUntil([&] { return e2e::readFile(phaseLog).find("frame-2") != std::string::npos; },
                       exitTimeout);
    }
    sample.peakAfterRMb = peakMbOf(pid);
    readPhases(e2e::readFile(phaseLog), &sample);

    if (program.kind == Kind::viewer) {
        e2e::pressKey(s.x.dpy, glWin, XK_Escape);
        if (!e2e::waitForExit(&pid, exitTimeout)) {
            fprintf(stderr, "  viewer: still running after ESC; ended\n");
        }
    }
    e2e::stopChild(&pid);
    waitForNoWindows(s.x.dpy);
    return sample;
}

// The median and the least and greatest of the values measured (those not
// negative); all -1 where there are none.
struct Summary {
    double median = -1, least = -1, greatest = -1;
};

Summary summarise(std::vector<double> values) {
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v < 0; }),
                 values.end());
    Summary summary;
    if (values.empty()) {
        return summary;
    }
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    summary.median = values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
    summary.least = values.front();
    summary.greatest = values.back();
    return summary;
}

// The rounds' orders of `count` programs: a Williams design, in which every
// program takes every position once per `count` rounds and follows every
// other program equally often over the whole design (`count` rounds for an
// even count, twice as many for an odd one, whose second half mirrors the
// first).
std::vector<std::vector<int>> williamsDesign(int count) {
    // The first order is 0, 1, n-1, 2, n-2, ...; each next adds 1 to each.
    std::vector<int> first = {0};
    for (int low = 1, high = count - 1; low <= high; ++low, --high) {
        first.push_back(low);
        if (low != high) {
            first.push_back(high);
        }
    }
    std::vector<std::vector<int>> rounds;
    for (int shift = 0; shift < count; ++shift) {
        std::vector<int> order;
        order.reserve(first.size());
        for (const int p : first) {
            order.push_back((p + shift) % count);
        }
        rounds.push_back(order);
    }
    if (count % 2 == 1) {
        for (int i = 0; i < count; ++i) {
            rounds.emplace_back(rounds[static_cast<size_t>(i)].rbegin(),
                                rounds[static_cast<size_t>(i)].rend());
        }
    }
    return rounds;
}

struct Options {
    std::vector<std::string> viewers;
    int runs = 0; // 0: one pass of the design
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
            options->viewers.push_back(fs::absolute(argv[++i]).string());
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
            fprintf(stderr, "Usage: felt_bench [--viewer PATH]... [--runs N] [--sizes 24,108] "
                            "[--keep]\n");
            return false;
        }
    }
    if (options->viewers.empty()) {
        options->viewers.push_back(VIEWER_BINARY);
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
    constexpr size_t pagesPerStep = step / page;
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
        costs.push_back(secondsSince(start) * 1e6 / static_cast<double>(pagesPerStep));
    }
    for (void *block : blocks) {
        munmap(block, step);
    }
    return costs;
}

// What one size gave: [program][measure].
struct SizeResult {
    PictureSize size;
    std::vector<std::array<Summary, measureCount>> of;
};

std::string secondsWithSpread(const Summary &s) {
    char text[48] = "-";
    if (s.median >= 0) {
        snprintf(text, sizeof text, "%.3f (%.3f-%.3f)", s.median, s.least, s.greatest);
    }
    return text;
}

// One row: the program's median with its spread beside the floor's, their
// ratio, the goal for the ratio (none where `goal` <= 0) and whether it is met.
void printRow(const std::string &size, const std::string &what, const Summary &program,
              const std::string &floor, double floorValue, double goal) {
    char ratio[16] = "-";
    const char *verdict = "";
    if (program.median > 0 && floorValue > 0) {
        const double r = program.median / floorValue;
        snprintf(ratio, sizeof ratio, "%.2f", r);
        if (goal > 0) {
            verdict = r <= goal ? "met" : "MISSED";
        }
    }
    char goalText[16] = "";
    if (goal > 0) {
        snprintf(goalText, sizeof goalText, "<= %.2f", goal);
    }
    printf("%-7s %-46s %-24s %-24s %6s  %-8s %s\n", size.c_str(), what.c_str(),
           secondsWithSpread(program).c_str(), floor.c_str(), ratio, goalText, verdict);
}

// The memory row: the program's peak beside the two floors' peaks added; the
// goal is on the ratio of the medians, as for the times.
void printMemoryRow(const std::string &size, const std::string &what, const Summary &program,
                    const Summary &cvFloor, const Summary &glFloor) {
    const double floor =
        cvFloor.median > 0 && glFloor.median > 0 ? cvFloor.median + glFloor.median : -1;
    char programText[48] = "-";
    if (program.median > 0) {
        snprintf(programText, sizeof programText, "%.0f (%.0f-%.0f)", program.median, program.least,
                 program.greatest);
    }
    char floorText[48];
    snprintf(floorText, sizeof floorText, "%.0f = %.0f + %.0f", floor, cvFloor.median,
             glFloor.median);
    char ratio[16] = "-";
    const char *verdict = "";
    if (program.median > 0 && floor > 0) {
        const double r = program.median / floor;
        snprintf(ratio, sizeof ratio, "%.2f", r);
        verdict = r <= memoryGoal ? "met" : "MISSED";
    }
    printf("%-7s %-46s %-24s %-24s %6s  <= %.2f  %s\n", size.c_str(), what.c_str(), programText,
           floorText, ratio, memoryGoal, verdict);
}

// Each program's resident memory after each phase it passes (medians of
// VmRSS, with the peak VmHWM so far in brackets), in MB.
void printPhases(const SizeResult &r, const std::vector<Program> &programs) {
    printf("\n%s MP: resident memory after each phase, MB: medians of VmRSS (peak so far, "
           "VmHWM)\n%-34s",
           r.size.name, "phase");
    for (const Program &p : programs) {
        printf(" %-18s", p.name.c_str());
    }
    printf("\n");
    for (size_t ph = 0; ph < phaseCount; ++ph) {
        printf("%-34s", phaseNames[ph]);
        for (size_t p = 0; p < programs.size(); ++p) {
            const Summary &rss = r.of[p][phaseMeasures + 2 * ph];
            const Summary &peak = r.of[p][phaseMeasures + 2 * ph + 1];
            char text[48] = "-";
            if (rss.median >= 0) {
                snprintf(text, sizeof text, "%.0f (%.0f)", rss.median, peak.median);
            }
            printf(" %-18s", text);
        }
        printf("\n");
    }
    const double pixels = static_cast<double>(r.size.width) * r.size.height;
    printf("One byte a pixel is %.0f MB.\n", pixels / (1024.0 * 1024.0));
}

std::string threadSetting() {
    const char *threads = getenv("LP_NUM_THREADS");
    return threads == nullptr ? std::string("Mesa's default")
                              : std::string("LP_NUM_THREADS=") + threads;
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        return 2;
    }
    std::vector<Program> programs;
    for (size_t i = 0; i < options.viewers.size(); ++i) {
        const std::string name =
            options.viewers.size() == 1 ? "viewer" : "viewer " + std::to_string(i + 1);
        programs.push_back({Kind::viewer, name, options.viewers[i]});
    }
    const size_t cvFloor = programs.size();
    programs.push_back({Kind::cvFloor, "OpenCV floor", FLOOR_CV_BINARY});
    const size_t glFloor = programs.size();
    programs.push_back({Kind::glFloor, "GL floor", FLOOR_GL_BINARY});
    const std::vector<std::vector<int>> design = williamsDesign(static_cast<int>(programs.size()));
    const int rounds = options.runs > 0 ? options.runs : static_cast<int>(design.size());

    std::string pattern = (fs::temp_directory_path() / "felt_bench_XXXXXX").string();
    if (mkdtemp(&pattern[0]) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const fs::path top = pattern;
    for (const Program &p : programs) {
        printf("%s: %s\n", p.name.c_str(), p.path.c_str());
    }
    printf("Cores online: %ld; llvmpipe threads: %s\nLoad average at start: %s\n",
           sysconf(_SC_NPROCESSORS_ONLN), threadSetting().c_str(), loadAverage().c_str());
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

        const auto report = [&](const Program &p, const Sample &got) {
            fprintf(stderr,
                    "  %-12s OpenCV %6.3f s  GL %6.3f s  r %6.3f s  %5.0f MB, after r %5.0f MB\n",
                    p.name.c_str(), got.cvShows, got.glShows, got.converted, got.peakStartMb,
                    got.peakAfterRMb);
        };
        fprintf(stderr, "%s MP: warm-up, not counted\n", size.name);
        for (const Program &p : programs) {
            report(p, runOnce(s, p));
        }
        std::vector<std::vector<Sample>> samples(programs.size());
        for (int round = 0; round < rounds; ++round) {
            fprintf(stderr, "%s MP: round %d of %d\n", size.name, round + 1, rounds);
            for (const int p : design[static_cast<size_t>(round) % design.size()]) {
                samples[static_cast<size_t>(p)].push_back(
                    runOnce(s, programs[static_cast<size_t>(p)]));
                report(programs[static_cast<size_t>(p)], samples[static_cast<size_t>(p)].back());
            }
        }
        e2e::stopXServer(&s.x);

        SizeResult r{size, std::vector<std::array<Summary, measureCount>>(programs.size())};
        for (size_t p = 0; p < programs.size(); ++p) {
            std::vector<double> values[measureCount];
            for (const Sample &one : samples[p]) {
                values[cvMeasure].push_back(one.cvShows);
                values[glMeasure].push_back(one.glShows);
                values[convertedMeasure].push_back(one.converted);
                values[peakStartMeasure].push_back(one.peakStartMb);
                values[peakAfterRMeasure].push_back(one.peakAfterRMb);
                values[readMeasure].push_back(one.read);
                for (size_t ph = 0; ph < phaseCount; ++ph) {
                    values[phaseMeasures + 2 * ph].push_back(one.phaseRss[ph]);
                    values[phaseMeasures + 2 * ph + 1].push_back(one.phasePeak[ph]);
                }
            }
            for (int m = 0; m < measureCount; ++m) {
                r.of[p][static_cast<size_t>(m)] = summarise(values[m]);
            }
        }
        results.push_back(r);
    }

    printf("\nFelt with a large photo: %d counted rounds after one uncounted run of each program; "
           "orders from a\nWilliams design (%zu rounds make it whole); medians with (least-"
           "greatest); ratios of medians.\nCores online: %ld; llvmpipe threads: %s; load "
           "average at the end: %s\n\n",
           rounds, design.size(), sysconf(_SC_NPROCESSORS_ONLN), threadSetting().c_str(),
           loadAverage().c_str());
    printf("%-7s %-46s %-24s %-24s %6s  %-8s %s\n", "size", "what", "program s", "floor s", "ratio",
           "goal", "");
    for (const SizeResult &r : results) {
        const std::string name = std::string(r.size.name) + " MP";
        const Summary &cvAlone = r.of[cvFloor][cvMeasure];
        const Summary &glAlone = r.of[glFloor][glMeasure];
        // The start and imread, as both floors paid them.
        const Summary shared =
            summarise({r.of[cvFloor][readMeasure].median, r.of[glFloor][readMeasure].median});
        const double bound = cvAlone.median > 0 && glAlone.median > 0 && shared.median > 0
                                 ? cvAlone.median + glAlone.median - shared.median
                                 : -1;
        char boundText[64];
        snprintf(boundText, sizeof boundText, "%.3f bound", bound);
        printRow(name, "start -> imread done (floors)", r.of[cvFloor][readMeasure],
                 secondsWithSpread(r.of[glFloor][readMeasure]), -1, 0);
        for (size_t p = 0; p < cvFloor; ++p) {
            const auto &v = r.of[p];
            const std::string who = cvFloor == 1 ? "" : programs[p].name + ": ";
            printRow(name, who + "start -> OpenCV window shows", v[cvMeasure],
                     secondsWithSpread(cvAlone), cvAlone.median, 1.20);
            printRow(name, who + "start -> GL window shows", v[glMeasure], boundText, bound, 1.10);
            printRow(name, who + "  (beside the bare GL window)", v[glMeasure],
                     secondsWithSpread(glAlone), glAlone.median, 0);
            printRow(name, who + "r -> GL window shows converted", v[convertedMeasure],
                     secondsWithSpread(r.of[glFloor][convertedMeasure]),
                     r.of[glFloor][convertedMeasure].median, 1.05);
            printMemoryRow(name, who + "peak memory, both windows shown, MB", v[peakStartMeasure],
                           r.of[cvFloor][peakStartMeasure], r.of[glFloor][peakStartMeasure]);
            printMemoryRow(name, who + "peak memory, r drawn, MB", v[peakAfterRMeasure],
                           r.of[cvFloor][peakAfterRMeasure], r.of[glFloor][peakAfterRMeasure]);
        }
        if (cvFloor > 1) {
            const double first = r.of[0][glMeasure].median;
            printf("%-7s GL window, each viewer's median over viewer 1's:", name.c_str());
            for (size_t p = 1; p < cvFloor; ++p) {
                printf(" %.3f", first > 0 ? r.of[p][glMeasure].median / first : -1.0);
            }
            printf("\n");
        }
    }
    printf("\nFloors: the OpenCV window's is imread + namedWindow + imshow + a waitKey(1) loop "
           "(floor_cv_window);\nthe GL window's is imread + a bare freeglut window (RGBA, single "
           "buffer) drawn once with\nglDrawPixels (floor_gl_window); r's is that window "
           "repainting a picture converted beforehand in place;\nmemory's is the two floor "
           "programs' peaks added, each taken at the same moment as the\nviewer's (VmHWM once "
           "both windows show, and again once r is drawn).\nThe GL window's is the "
           "one-thread bound: one thread opens the OpenCV window, then the GL\nwindow, so it "
           "shows no sooner than the OpenCV floor's time plus the GL floor's, less the\nstart "
           "and imread both floors pay (the median of the two floors' medians).\n");
    for (const SizeResult &r : results) {
        printPhases(r, programs);
    }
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
