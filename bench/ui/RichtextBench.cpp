// Markup to rich text, per KiB of markup, against Qt's own rich-text parse of the same output.
// Runs on Qt's offscreen platform: ui_richtext_bench --benchmark_repetitions=5
#include <cstdlib>

#include <QGuiApplication>
#include <QTextDocument>

#include <benchmark/benchmark.h>

#include "ui/zentha/ParsedRichText.h"

namespace {

// Appends whole units until the UTF-8 size reaches the target, so the markup stays well formed and
// may overshoot. One unit is 127 bytes: for 1 KiB, 8 units give 1016 bytes, so a ninth makes it
// 1143.
QString markup(int kib) {
    const QString unit = QStringLiteral(
        "<p>Read the <TextLink link=\"terms\" variant=\"plain\">terms</TextLink> and <b class=\"strong\">the "
        "rules</b> &amp; <i>notes</i>.</p>");
    QString text;
    while (text.toUtf8().size() < kib * 1024) {
        text += unit;
    }
    return text;
}

// The key matches the class attribute in the markup, so the class lookup is part of the
// conversion.
const QVariantMap kClasses{
    {QStringLiteral("strong"), QVariantMap{{QStringLiteral("font-weight"), QStringLiteral("600")}}}};

void BM_MarkupToRichText(benchmark::State& state) {
    const QString input = markup(static_cast<int>(state.range(0)));
    bool flip = false;
    for (auto _ : state) {
        // Construction and class setup are inside the timed loop and count towards the result.
        vyx::zentha::ParsedRichText text;
        text.setClasses(kClasses);
        // A different text each round so the conversion always runs.
        text.setInputText(flip ? input : input + QLatin1Char(' '));
        flip = !flip;
        benchmark::DoNotOptimize(text.outputText());
    }
    // The space added in every other round is not counted.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * input.toUtf8().size());
}

void BM_QTextDocumentSetHtml(benchmark::State& state) {
    vyx::zentha::ParsedRichText text;
    text.setClasses(kClasses);
    text.setInputText(markup(static_cast<int>(state.range(0))));
    const QString html = text.outputText();
    // Bytes of the markup, not of the HTML that is parsed, so both benchmarks report their rate
    // against the same quantity.
    const int inputBytes = text.inputText().toUtf8().size();
    for (auto _ : state) {
        QTextDocument document;
        document.setHtml(html);
        benchmark::DoNotOptimize(document.characterCount());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * inputBytes);
}

BENCHMARK(BM_MarkupToRichText)->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(BM_QTextDocumentSetHtml)->Arg(1)->Arg(16)->Arg(256);

} // namespace

int main(int argc, char** argv) {
    // The last argument 0 keeps a platform already set in the environment. It must run before
    // QGuiApplication reads the variable.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
