// Times toggleBgrRgb against what it should be compared with, on the same
// pictures in the same run: a plain memcpy of the picture's bytes (the memory
// bandwidth floor), one in-place pass that inverts the same bytes (the least
// any in-place conversion can cost: every byte read and written once) and
// OpenCV's flip + cvtColor doing the same job; and the conversion with every
// kernel this CPU runs (rowKernels(), less what a KELPO_DISABLE_... switch
// takes away), each against the next simpler one. After the Google Benchmark
// output it prints tables with the ratios.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "picture_layout.h"
#include "toggle_bgr_rgb.h"

namespace {

struct Size {
    int width, height;
};

const Size sizes[] = {{640, 480}, {1920, 1080}, {6000, 4000}, {4001, 3001}};

enum Form { toggleForm, memcpyForm, inPlaceForm, openCvForm, openCvFreshForm, formCount };

const char *const formNames[formCount] = {"toggleBgrRgb", "memcpy", "invert_in_place",
                                          "flip+cvtColor", "flip+cvtColor/fresh_tmp"};

// One picture per size in the viewer's row layout, made once and kept for
// every form, with a second buffer as large for the memcpy and a temporary
// for OpenCV. All pages are written before any timing.
struct Pictures {
    cv::Mat pic;
    std::vector<unsigned char> copy;
    cv::Mat tmp;
};

Pictures &picturesFor(const Size &size) {
    static std::map<std::pair<int, int>, Pictures> made;
    Pictures &p = made[{size.width, size.height}];
    if (p.pic.empty()) {
        cv::Mat src(size.height, size.width, CV_8UC3);
        cv::randu(src, 0, 256);
        p.pic = copyWithAlignedRows(src);
        p.copy.assign(p.pic.step[0] * static_cast<size_t>(p.pic.rows), 1);
        p.tmp.create(p.pic.size(), p.pic.type());
        p.tmp.setTo(cv::Scalar::all(1));
    }
    return p;
}

size_t bufferBytes(const cv::Mat &pic) {
    return pic.step[0] * static_cast<size_t>(pic.rows);
}

// Peak resident memory growth of one call, in kB: the kernel's peak counter
// is reset to the current resident size first. -1 where that is not allowed.
long readStatusKb(const char *field) {
    FILE *status = fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    long value = -1;
    const size_t length = strlen(field);
    while (fgets(line, sizeof line, status) != nullptr) {
        if (strncmp(line, field, length) == 0) {
            sscanf(line + length, " %ld", &value);
            break;
        }
    }
    fclose(status);
    return value;
}

long peakGrowthKb(const std::function<void()> &call) {
    FILE *clear = fopen("/proc/self/clear_refs", "w");
    if (clear == nullptr) {
        return -1;
    }
    const bool reset = fputs("5", clear) >= 0;
    if (fclose(clear) != 0 || !reset) {
        return -1;
    }
    const long before = readStatusKb("VmRSS:");
    call();
    const long peak = readStatusKb("VmHWM:");
    return before < 0 || peak < 0 ? -1 : peak - before;
}

void finish(benchmark::State &state, const cv::Mat &pic, const std::function<void()> &call) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(bufferBytes(pic)));
    state.counters["peak_rss_growth_kB"] = static_cast<double>(peakGrowthKb(call));
}

void benchToggle(benchmark::State &state, Size size) {
    Pictures &p = picturesFor(size);
    for ([[maybe_unused]] auto _ : state) {
        toggleBgrRgb(&p.pic);
        benchmark::ClobberMemory();
    }
    finish(state, p.pic, [&] { toggleBgrRgb(&p.pic); });
}

void benchKernel(benchmark::State &state, Size size, const RowKernel &kernel) {
    Pictures &p = picturesFor(size);
    for ([[maybe_unused]] auto _ : state) {
        toggleBgrRgb(&p.pic, kernel);
        benchmark::ClobberMemory();
    }
    finish(state, p.pic, [&] { toggleBgrRgb(&p.pic, kernel); });
}

void benchMemcpy(benchmark::State &state, Size size) {
    Pictures &p = picturesFor(size);
    const size_t bytes = bufferBytes(p.pic);
    for ([[maybe_unused]] auto _ : state) {
        memcpy(p.copy.data(), p.pic.data, bytes);
        benchmark::ClobberMemory();
    }
    finish(state, p.pic, [&] { memcpy(p.copy.data(), p.pic.data, bytes); });
}

// Compiled for the widest vectors the CPU has, so the pass is as fast as the
// conversion's own kernels could ever be.
#if defined(__x86_64__)
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
void invertBytes(unsigned char *data, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) {
        data[i] = static_cast<unsigned char>(~data[i]);
    }
}

void benchInPlace(benchmark::State &state, Size size) {
    Pictures &p = picturesFor(size);
    const size_t bytes = bufferBytes(p.pic);
    for ([[maybe_unused]] auto _ : state) {
        invertBytes(p.pic.data, bytes);
        benchmark::ClobberMemory();
    }
    finish(state, p.pic, [&] { invertBytes(p.pic.data, bytes); });
}

void flipAndSwap(cv::Mat &pic, cv::Mat &tmp) {
    cv::flip(pic, tmp, 0);
    cv::cvtColor(tmp, pic, cv::COLOR_BGR2RGB);
}

void benchOpenCv(benchmark::State &state, Size size) {
    Pictures &p = picturesFor(size);
    flipAndSwap(p.pic, p.tmp);
    for ([[maybe_unused]] auto _ : state) {
        flipAndSwap(p.pic, p.tmp);
        benchmark::ClobberMemory();
    }
    finish(state, p.pic, [&] { flipAndSwap(p.pic, p.tmp); });
}

void benchOpenCvFresh(benchmark::State &state, Size size) {
    Pictures &p = picturesFor(size);
    for ([[maybe_unused]] auto _ : state) {
        cv::Mat tmp;
        flipAndSwap(p.pic, tmp);
        benchmark::ClobberMemory();
    }
    finish(state, p.pic, [&] {
        cv::Mat tmp;
        flipAndSwap(p.pic, tmp);
    });
}

std::string benchName(Form form, const Size &size) {
    return std::string(formNames[form]) + "/" + std::to_string(size.width) + "x" +
           std::to_string(size.height);
}

std::string kernelBenchName(const RowKernel &kernel, const Size &size) {
    return std::string("kernel/") + kernel.name + "/" + std::to_string(size.width) + "x" +
           std::to_string(size.height);
}

// The kernels this CPU runs, simplest first.
std::vector<RowKernel> kernelsHere() {
    std::vector<RowKernel> kernels;
    for (const RowKernel &kernel : rowKernels()) {
        if (cpuHas(kernel.needs)) {
            kernels.push_back(kernel);
        }
    }
    return kernels;
}

// Times in ms keyed by benchmark name, from every run shown: the single
// runs, or with repetitions their median and minimum aggregates.
struct Collected {
    std::map<std::string, std::vector<double>> runs;
    std::map<std::string, double> median, best;
    std::map<std::string, double> peakKb;
};

// Whether a run ended without timings (SkipWithError): Google Benchmark up to
// 1.7 says so in Run::error_occurred, 1.8 and later in Run::skipped, which
// also covers SkipWithMessage. Whichever member the installed version has is
// read; the int/long argument prefers the first when both would do.
template <typename R>
auto runSkipped(const R &run, int) -> decltype(static_cast<bool>(run.skipped)) {
    return static_cast<bool>(run.skipped);
}

template <typename R>
auto runSkipped(const R &run, long) -> decltype(static_cast<bool>(run.error_occurred)) {
    return run.error_occurred;
}

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    Collected collected;

    void ReportRuns(const std::vector<Run> &reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run &run : reports) {
            if (runSkipped(run, 0)) {
                continue;
            }
            const std::string name = run.run_name.function_name;
            const double ms =
                run.GetAdjustedRealTime() * (1e3 / benchmark::GetTimeUnitMultiplier(run.time_unit));
            const auto peak = run.counters.find("peak_rss_growth_kB");
            const bool typical = run.aggregate_name.empty() || run.aggregate_name == "median";
            if (peak != run.counters.end() && typical) {
                collected.peakKb[name] = peak->second.value;
            }
            if (run.run_type == Run::RT_Iteration) {
                collected.runs[name].push_back(ms);
            } else if (run.aggregate_name == "median") {
                collected.median[name] = ms;
            } else if (run.aggregate_name == "min") {
                collected.best[name] = ms;
            }
        }
    }
};

double lookUp(const std::map<std::string, double> &times, const std::string &name) {
    const auto found = times.find(name);
    return found == times.end() ? -1 : found->second;
}

// Median of the single runs when there are no aggregates.
std::map<std::string, double> medianOfRuns(const Collected &c) {
    std::map<std::string, double> medians;
    for (const auto &[name, runs] : c.runs) {
        std::vector<double> sorted = runs;
        std::sort(sorted.begin(), sorted.end());
        medians[name] = sorted[sorted.size() / 2];
    }
    return medians;
}

void printTable(const char *title, const std::map<std::string, double> &times, const Collected &c) {
    printf("\n%s wall time per call in ms; ratios from this run. OpenCV threads: %d. "
           "Kernel: %s.\n",
           title, cv::getNumThreads(), selectedRowKernel().name);
    printf("%-10s %9s %9s %9s %9s %9s %10s %10s %10s %9s %9s %9s\n", "size", "toggle", "memcpy",
           "in-place", "flip+cvt", "fresh tmp", "tog/memcpy", "tog/limit", "tog/cv", "scratch",
           "tog peak", "cv fresh");
    printf("%-10s %9s %9s %9s %9s %9s %10s %10s %10s %9s %9s %9s\n", "", "(1)", "(2)", "(3)", "(4)",
           "(5)", "(1)/(2)", "(1)/(3)", "(1)/(4)", "bytes", "RSS kB", "RSS kB");
    for (const Size &size : sizes) {
        double ms[formCount];
        bool complete = true;
        for (int form = 0; form < formCount; ++form) {
            ms[form] = lookUp(times, benchName(static_cast<Form>(form), size));
            complete = complete && ms[form] > 0;
        }
        if (!complete) {
            continue; // filtered out
        }
        const size_t scratch = static_cast<size_t>(size.width) * 3; // one row
        printf("%-10s %9.4f %9.4f %9.4f %9.4f %9.4f %10.2f %10.2f %10.2f %9zu %9.0f %9.0f\n",
               (std::to_string(size.width) + "x" + std::to_string(size.height)).c_str(),
               ms[toggleForm], ms[memcpyForm], ms[inPlaceForm], ms[openCvForm], ms[openCvFreshForm],
               ms[toggleForm] / ms[memcpyForm], ms[toggleForm] / ms[inPlaceForm],
               ms[toggleForm] / ms[openCvForm], scratch,
               lookUp(c.peakKb, benchName(toggleForm, size)),
               lookUp(c.peakKb, benchName(openCvFreshForm, size)));
    }
}

// One line per size and kernel: its time, against the next simpler kernel
// this CPU runs, the in-place limit and OpenCV.
void printKernelTable(const char *title, const std::map<std::string, double> &times) {
    printf("\n%s wall time per call in ms of the conversion with each kernel.\n", title);
    printf("%-10s %-12s %9s %10s %10s %10s\n", "size", "kernel", "ms", "/simpler", "/limit", "/cv");
    for (const Size &size : sizes) {
        const double limit = lookUp(times, benchName(inPlaceForm, size));
        const double openCv = lookUp(times, benchName(openCvForm, size));
        double simpler = -1;
        for (const RowKernel &kernel : kernelsHere()) {
            const double ms = lookUp(times, kernelBenchName(kernel, size));
            if (ms <= 0 || limit <= 0 || openCv <= 0) {
                continue; // filtered out
            }
            printf("%-10s %-12s %9.4f",
                   (std::to_string(size.width) + "x" + std::to_string(size.height)).c_str(),
                   kernel.name, ms);
            if (simpler > 0) {
                printf(" %10.2f", ms / simpler);
            } else {
                printf(" %10s", "");
            }
            printf(" %10.2f %10.2f\n", ms / limit, ms / openCv);
            simpler = ms;
        }
    }
}

void registerAll() {
    using Fn = void (*)(benchmark::State &, Size);
    const Fn fns[formCount] = {benchToggle, benchMemcpy, benchInPlace, benchOpenCv,
                               benchOpenCvFresh};
    const auto fastest = [](const std::vector<double> &v) {
        return *std::min_element(v.begin(), v.end());
    };
    // The forms for one size run next to each other, so a noisy spell hits
    // them alike.
    for (const Size &size : sizes) {
        for (int form = 0; form < formCount; ++form) {
            benchmark::RegisterBenchmark(benchName(static_cast<Form>(form), size).c_str(),
                                         fns[form], size)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->ComputeStatistics("min", fastest);
        }
        for (const RowKernel &kernel : kernelsHere()) {
            benchmark::RegisterBenchmark(kernelBenchName(kernel, size).c_str(), benchKernel, size,
                                         kernel)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->ComputeStatistics("min", fastest);
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    registerAll();
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const Collected &c = reporter.collected;
    if (c.median.empty()) {
        printTable("Median", medianOfRuns(c), c);
        printKernelTable("Median", medianOfRuns(c));
    } else {
        printTable("Median", c.median, c);
        // Other work on the machine only ever adds time: the fastest
        // repetition of each form is the least disturbed one.
        printTable("Fastest repetition's", c.best, c);
        printKernelTable("Median", c.median);
        printKernelTable("Fastest repetition's", c.best);
    }
    benchmark::Shutdown();
    return 0;
}
