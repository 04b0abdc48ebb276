// How long the main window's tree takes to show a key once the middleware
// lists it: the main window runs in this process, over the build tree's
// libKoTokenCore and a simulated key, under an X server of the benchmark's
// own. Each iteration plugs a GM key and pulls it out again.
//
// The baseline in the same run is the time from the plug to the device
// manager listing the key (what the driver, the slot service and the monitor
// thread take); the measured time is from that listing to the key's row in
// the tree. Medians and the ratio as counters.
#include "simkey_harness.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "gtk_ui_basic.h"
#include "ko/main_tool_manager.h"
#include "main_window.h"
#include "xvfb_display.h"

namespace {

using Clock = std::chrono::steady_clock;

// The window, its keys and X server, set up once for both benchmarks.
struct Scene {
    std::string dir;
    simkey::Harness sim;
    std::unique_ptr<kotest::XvfbDisplay> xvfb;
    vorelin::IConfig *config = nullptr;
    vorelin::IDeviceManager *devices = nullptr;
    CMainToolManagerStd *window = nullptr;
    bool ready = false;
    int plugs = 0;
    std::vector<double> listed, shown;

    Scene()
    {
        char tmpl[] = "/tmp/ko-mgr-tree-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir = tmpl;
        setenv("XDG_RUNTIME_DIR", tmpl, 1);
        xvfb = std::make_unique<kotest::XvfbDisplay>();
        if (!sim.Start() || !xvfb->Ready() || !gtk_init_check(nullptr, nullptr))
            return;
        snprintf(g_szExePath, sizeof g_szExePath, "%s/", KO_BENCH_BIN);
        if (KoCommonLibInit() != KO_R_OK)
            return;
        vorelin::SetMainToolManagerCreator(&CMainToolManagerStd::Make);
        config = vorelin::IManagerFactory::GetInstance()->CreateConfig(0);
        devices = vorelin::IManagerFactory::GetInstance()->GetSingletonDeviceManager(config);
        window = dynamic_cast<CMainToolManagerStd *>(
            vorelin::IManagerFactory::GetInstance()->GetSingletonMainToolManager(config));
        ready = window && devices && window->DoModal(0) == 1 &&
                Pump([&] { return gtk_widget_get_mapped(window->GetWindow()); });
    }
    ~Scene()
    {
        if (window)
            window->DoDestroy();
        if (devices)
            devices->Release();
        KoCommonLibRelease();
        sim.Stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Runs the GTK loop until done() holds (a minute at most).
    static bool Pump(const std::function<bool()> &done)
    {
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (Clock::now() > end)
                return false;
            g_main_context_iteration(nullptr, FALSE);
            usleep(100);
        }
        return true;
    }
    int Rows()
    {
        GtkTreeModel *model = gtk_tree_view_get_model(
            GTK_TREE_VIEW(gtk_builder_get_object(window->GetBuilder(), "TREEVIEW_DEV_INFO")));
        return model ? gtk_tree_model_iter_n_children(model, nullptr) : 0;
    }

    // Plugs the key and records when it is listed and when its row shows;
    // then pulls it out and waits for the tree to be empty again.
    bool Cycle()
    {
        const std::string plug = plugs++ == 0 ? "plug serial=KOGMT01 pid=3125 ifaces=ccid cos=gm"
                                              : "plug serial=KOGMT01";
        const auto t0 = Clock::now();
        if (sim.ctl().Command(plug).substr(0, 2) != "ok")
            return false;
        Clock::time_point t1;
        bool seen = false;
        if (!Pump([&] {
                if (!seen && devices->GetDeviceCount() == 1) {
                    t1 = Clock::now();
                    seen = true;
                }
                return seen && Rows() == 1;
            }))
            return false;
        const auto t2 = Clock::now();
        listed.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        shown.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        return sim.ctl().Unplug("KOGMT01") &&
               Pump([&] { return devices->GetDeviceCount() == 0 && Rows() == 0; });
    }
};

Scene &TheScene()
{
    static Scene scene;
    return scene;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void Run(benchmark::State &state, bool tree)
{
    Scene &s = TheScene();
    if (!s.ready) {
        state.SkipWithError("no window, key daemon or X server");
        return;
    }
    if (s.listed.empty() && !s.Cycle()) { // warm: the first plug loads the key's model
        state.SkipWithError("the key never showed");
        return;
    }
    s.listed.clear();
    s.shown.clear();
    for (auto _ : state) {
        if (!s.Cycle()) {
            state.SkipWithError("the key never showed");
            return;
        }
        state.SetIterationTime((tree ? s.shown.back() : s.listed.back()) / 1000.0);
    }
    state.counters["listed_median_ms"] = Median(s.listed);
    state.counters["tree_median_ms"] = Median(s.shown);
    state.counters["tree_max_ms"] = *std::max_element(s.shown.begin(), s.shown.end());
    state.counters["tree_to_listed_ratio"] = Median(s.shown) / std::max(Median(s.listed), 1e-3);
}

void BM_PlugToKeyListedBaseline(benchmark::State &state) { Run(state, false); }
void BM_KeyListedToTreeRow(benchmark::State &state) { Run(state, true); }

BENCHMARK(BM_PlugToKeyListedBaseline)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyListedToTreeRow)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // The libusb stand-in is found through the library path, which the
    // loader reads only at the start: start again with it set.
    const char *path = getenv("LD_LIBRARY_PATH");
    if (!path || std::string(path).find(KO_BENCH_SIMKEY_LIB) == std::string::npos) {
        setenv("LD_LIBRARY_PATH", KO_BENCH_SIMKEY_LIB, 1);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 0);
        execv("/proc/self/exe", argv);
        return 127;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
