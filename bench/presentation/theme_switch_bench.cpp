// One frame of the animated theme switch: the controller interpolates the token record (and sets the
// application palette), then the whole window repaints. The reported real time is ms per frame at 1280x800.
#include "vomo_gallery.h"

#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_theme_controller.h"

#include <QApplication>
#include <QVariantAnimation>
#include <benchmark/benchmark.h>

using namespace ostrel;

namespace {

// The window of every control at 1280x800, shown and painted once.
struct GalleryWindow {
    VomoThemeController theme{VomoThemeMode::Light};
    ostrel::test::VomoGallery window{&theme};

    GalleryWindow()
    {
        window.resize(1280, 800);
        window.show();
        QApplication::processEvents();
        window.repaint();
    }
};

void BM_ThemeSwitchFrame(benchmark::State &state)
{
    GalleryWindow g;
    VomoThemeController &theme = g.theme;
    QWidget &window = g.window;

    theme.setMode(VomoThemeMode::Dark);
    QVariantAnimation *anim = theme.switchAnimation();
    anim->pause();
    int frame = 0;
    for (auto _ : state) {
        // Walk the switch back and forth through its middle so every frame has new colours.
        const int ms = 10 + (frame++ % 180);
        anim->setCurrentTime(ms);
        window.repaint();
    }
    anim->stop();
}

// A repaint with unchanged tokens, for comparison: the part of a frame that is painting alone.
void BM_RepaintOnly(benchmark::State &state)
{
    GalleryWindow g;
    for (auto _ : state)
        g.window.repaint();
}

// Interpolation alone, for comparison.
void BM_LerpColors(benchmark::State &state)
{
    const VomoColors &a = *VomoColors::light();
    const VomoColors &b = *VomoColors::dark();
    qreal t = 0;
    for (auto _ : state) {
        t = t >= 1 ? 0 : t + 0.01;
        benchmark::DoNotOptimize(lerpColors(a, b, t));
    }
}

} // namespace

BENCHMARK(BM_ThemeSwitchFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RepaintOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LerpColors)->Unit(benchmark::kMicrosecond);
