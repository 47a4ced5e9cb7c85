// Showing a folder of 10,000 files inside an image, the way the window shows
// it: the image opened in the tree, the partition's folder node selected,
// its rows put in the contents list in slices that the event loop runs
// (first visit, then a visit again). Reported: the time until the whole
// folder is shown, and the longest stall of the event loop (the longest
// stretch without returning to it: the selection's own call or one slice).
// Beside it a host folder of 10,000 folders shown the first time (its nodes
// made in the listing's slices). The peer, in the same run: kwfs ls of the
// whole image (its 10,000 files and the folder), the tool's listing of the
// same entries.
#include "app/main_form.h"
#include "app/settings_store.h"
#include "engine/host/fs_modules.h"
#include "tests/app/app_fixture.h"
#include "tests/app/form_fixture.h"
#include "tests/app/image_fixture.h"
#include "tests/support/mtools_fill.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTreeWidget>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace kw::app;

constexpr int kFiles = 10000;

struct Fixture {
    kw::test::TestDrives drives;
    fs::path image;
};

Fixture& GetFixture() {
    static Fixture* f = [] {
        auto* x = new Fixture;
        const fs::path dir = x->drives.Dir().path();
        const fs::path tree = dir / "tree" / "BIG";
        fs::create_directories(tree);
        for (int n = 0; n < kFiles; ++n)
            std::ofstream(tree / ("file" + std::to_string(n) + ".txt")) << n;
        const std::string raw = (dir / "big.raw").string();
        const std::string cmd = "mkfs.fat -C -F 16 " + raw + " 65536 >/dev/null";
        fs::create_directories(dir / "imgs");
        x->image = dir / "imgs" / "big.kwi";
        for (int n = 0; n < kFiles; ++n)
            fs::create_directories(dir / "many" / ("d" + std::to_string(n)));
        if (std::system(cmd.c_str()) != 0 ||
            !kwtest::MtoolsFill(raw, dir / "tree", kwtest::EntriesByName(dir / "tree")) ||
            kw::test::StoreVolume(raw, x->image, {}) != 0)
            std::abort();
        return x;
    }();
    return *f;
}

// Selects node and waits for its listing to end; its rows. *stall: the
// longest time the event loop waited.
int ShowNode(TMainForm& form, QTreeWidgetItem* node, double* stall) {
    if (node == nullptr)
        std::abort();
    QElapsedTimer clock;
    clock.start();
    form.ExploreTree->setCurrentItem(node);
    qint64 longest = clock.nsecsElapsed();
    while (form.ListingItem() != nullptr) {
        clock.restart();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        longest = std::max(longest, clock.nsecsElapsed());
    }
    if (stall != nullptr)
        *stall = std::max(*stall, double(longest) / 1e6);
    return form.ContentsList->topLevelItemCount();
}

// The partition's folder node of BIG, listed in the contents list.
int ShowBigFolder(TMainForm& form, double* stall = nullptr) {
    QTreeWidgetItem* part = kw::test::ImageNode(form, "imgs", "big.kwi")->child(0);
    part->setExpanded(true);
    return ShowNode(form, kw::test::Child(part, "BIG"), stall);
}

// The state's iterations: a new window each, prepared untimed, then `show`
// timed until its listing has ended (it gives the rows shown).
void TimeShowing(benchmark::State& state, const std::function<void(TMainForm&)>& prepare,
                 const std::function<int(TMainForm&, double*)>& show) {
    Fixture& f = GetFixture();
    double stall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        kw::test::FakeUi ui;
        MemorySettingsStore settings;
        auto form = kw::test::StartMainForm(ui, settings, f.drives);
        prepare(*form);
        state.ResumeTiming();
        if (show(*form, &stall) < kFiles)
            std::abort();
        state.PauseTiming();
        form->FormClose();
        form.reset();
        state.ResumeTiming();
    }
    state.counters["rows"] = kFiles;
    state.counters["stall_ms"] = stall; // the longest over the iterations
}

void BM_WindowShowsBigFolder(benchmark::State& state) {
    const bool again = state.range(0) != 0;
    TimeShowing(
        state,
        [again](TMainForm& form) {
            if (again) { // the folder was shown once; another node in between
                ShowBigFolder(form);
                form.ExploreTree->setCurrentItem(form.ExploreTree->topLevelItem(0));
            }
        },
        ShowBigFolder);
}

// A host folder of 10,000 folders, shown the first time (its nodes made).
void BM_WindowShowsHostFolder(benchmark::State& state) {
    QTreeWidgetItem* t = nullptr;
    TimeShowing(
        state,
        [&t](TMainForm& form) {
            t = kw::test::Child(form.MyComputerNode(), " (T:)");
            t->setExpanded(true);
        },
        [&t](TMainForm& form, double* stall) {
            return ShowNode(form, kw::test::Child(t, "many"), stall);
        });
}

void BM_KwfsLists(benchmark::State& state) {
    Fixture& f = GetFixture();
    const std::string cmd =
        std::string(KWFS_PATH) + " ls image:" + f.image.string() + ":0 >/dev/null";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0)
            std::abort();
    state.counters["rows"] = kFiles;
}

BENCHMARK(BM_WindowShowsBigFolder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WindowShowsHostFolder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KwfsLists)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    enInstallFsModules();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
