// Offscreen overlay frames at 1280x720 and 1920x1080 against a plain web view grab loop of the same
// page, and the memory held after 10,000 composed frames. Needs an X display with GL:
//   xvfb-run -a -s "-screen 0 1920x1200x24" ui_overlay_bench --benchmark_repetitions=5
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QWebEngineView>
#include <QtWebEngine>

#include <benchmark/benchmark.h>

#include "ui/offscreen/SpaOffscreenRender.h"
#include "ui/windowing/IIgoView.h"
#include "ui/windowing/IQmlView.h"
#include "ui/windowing/WindowFactory.h"

using namespace vyx::services;

namespace {

// A data URL, so # is written %23 and % is written %25: the script's step is x=(x+7)%800. Every 16
// ms the box moves 7 pixels and wraps from 798 to 5, which keeps the page repainting.
const char* kPage =
    "data:text/html,<html><body style='margin:0;background:%23203040'>"
    "<div id=d style='width:200px;height:200px;background:%23ff8000'></div>"
    "<script>var "
    "x=0;setInterval(function(){x=(x+7)%25800;document.getElementById('d').style.marginLeft=x+'px';},16)"
    "</script></body></html>";

// CPU time of all threads of this process. Web engine work done in separate helper processes is
// not included.
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long rssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // With position 0, rfind tests for a prefix and does not search the rest of the line.
        if (line.rfind("VmRSS:", 0) == 0) {
            // Skips the six characters of "VmRSS:"; strtol passes over the blanks and stops at the
            // unit, so "VmRSS:  51200 kB" gives 51200.
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

class PlainDelegate : public windowing::WindowDelegateBase {
public:
    using WindowDelegateBase::WindowDelegateBase;
};

std::unique_ptr<windowing::IWindow> overlayWindow(QSize size) {
    auto config = std::make_unique<windowing::WebWindowConfiguration>();
    config->qmlSource =
        std::string("file://") + VEY_BENCH_SOURCE_DIR + "/resources/common/qml/SpaWebView.qml";
    auto window = windowing::createWindow(std::make_unique<PlainDelegate>(std::move(config)));
    windowing::IIgoView* igo = window->igoView();
    igo->size = size;
    igo->setUrl(kPage);
    igo->createRenderer();
    QElapsedTimer wait;
    wait.start();
    // Loading advances through the event loop, so the wait must pump it. After 30 s the window is
    // returned whether or not the page has loaded.
    while (!igo->renderer->isLoaded() && wait.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return window;
}

void BM_OverlayFrames(benchmark::State& state) {
    const QSize size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    auto window = overlayWindow(size);
    windowing::IIgoView* igo = window->igoView();
    int64_t frames = 0;
    const double cpuStart = cpuSeconds();
    for (auto _ : state) {
        // One frame: wait for the renderer's next paint, then take it.
        while (!igo->frameDirty) {
            // Paints arrive through the event loop. The time spent waiting belongs to the measured
            // frame, so fps reflects the renderer's pace and not just the cost of takeFrame.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        benchmark::DoNotOptimize(igo->takeFrame());
        ++frames;
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    // Includes the CPU used while waiting for paints: 0.5 s over 200 frames gives 2.5 ms per
    // frame.
    state.counters["cpu_ms_per_frame"] = (cpuSeconds() - cpuStart) * 1000.0 / static_cast<double>(frames);
}

void BM_PlainWebViewGrab(benchmark::State& state) {
    const QSize size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    QWebEngineView view;
    view.resize(size);
    bool loaded = false;
    // The signal's success flag is ignored, so a failed load ends the wait as well.
    QObject::connect(&view, &QWebEngineView::loadFinished, [&] { loaded = true; });
    view.load(QUrl(QString::fromLatin1(kPage)));
    view.show();
    QElapsedTimer wait;
    wait.start();
    while (!loaded && wait.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    int64_t frames = 0;
    const double cpuStart = cpuSeconds();
    for (auto _ : state) {
        // The same pacing as the overlay's fastest refresh (15 ms), then a grab of the view.
        QElapsedTimer tick;
        // Restarted for every frame, so the grab comes on top of the 15 ms: a grab of 5 ms makes a
        // 20 ms frame, or 50 fps.
        tick.start();
        while (tick.elapsed() < 15) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        benchmark::DoNotOptimize(view.grab().toImage());
        ++frames;
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["cpu_ms_per_frame"] = (cpuSeconds() - cpuStart) * 1000.0 / static_cast<double>(frames);
}

void BM_OverlayMemoryAfter10000Frames(benchmark::State& state) {
    auto window = overlayWindow(QSize(1280, 720));
    windowing::IIgoView* igo = window->igoView();
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) { // warm-up
            // Calls the renderer directly without waiting for the page to paint, so the frame
            // count is exact.
            igo->renderer->updateImage();
            benchmark::DoNotOptimize(igo->takeFrame());
        }
        // Read after the warm-up, so that buffers allocated once by the first frames do not count
        // as growth.
        const long before = rssKb();
        for (int i = 0; i < 10000; ++i) {
            igo->renderer->updateImage();
            benchmark::DoNotOptimize(igo->takeFrame());
            // Runs at i = 0, 100 and so on up to 9900. Without it, events posted while composing
            // would pile up and be measured as memory growth.
            if (i % 100 == 0) {
                QCoreApplication::processEvents();
            }
        }
        state.counters["rss_growth_kb"] = static_cast<double>(rssKb() - before);
    }
}

// A fixed 200 frames for both benchmarks, so that their averages cover the same amount of work.
BENCHMARK(BM_OverlayFrames)->Args({1280, 720})->Args({1920, 1080})->Iterations(200)->UseRealTime();
BENCHMARK(BM_PlainWebViewGrab)->Args({1280, 720})->Args({1920, 1080})->Iterations(200)->UseRealTime();
// One iteration is enough, as it already contains the 10,000 frames.
BENCHMARK(BM_OverlayMemoryAfter10000Frames)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // Chromium does not start as root with its sandbox on. The variable has to be set before the
    // web engine starts.
    if (geteuid() == 0) {
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    }
    // Must come before the QApplication, because it sets up the sharing of GL contexts.
    QtWebEngine::initialize();
    // Qt is given the program name alone and the benchmark flags are left to
    // benchmark::Initialize. QApplication keeps a reference to this variable, so it must live as
    // long as app.
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    windowing::registerBridgedEnums();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
