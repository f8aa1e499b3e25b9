// Parsing and writing compact documents: a mixed object of about 1 MB, a flat object of 10,000 members, and the
// same shapes at several sizes to show how the cost grows.
#include "json/CJson.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// A member of the mixed document: strings, integers, a nested object and an array of objects.
void addItem(CJson& root, int i)
{
    CJson* item = root.AddChild(QStringLiteral("item%1").arg(i), QString());
    item->AddChild(QStringLiteral("id"), QString::number(i + 1));
    item->AddChild(QStringLiteral("name"), QStringLiteral("存档名称%1").arg(i));
    CJson* url = item->AddChild(QStringLiteral("url"), QString());
    url->AddChild(QStringLiteral("home"), QStringLiteral("http://example.invalid/game/%1").arg(i));
    url->AddChild(QStringLiteral("bbs"), QStringLiteral("http://example.invalid/bbs/%1").arg(i));
    CJson* list = item->AddChild(QStringLiteral("files"), QString());
    for (int k = 0; k < 3; ++k) {
        CJson* file = list->AddChild(QString(), QString());
        file->AddChild(QStringLiteral("path"), QStringLiteral("save/slot%1.dat").arg(k));
        file->AddChild(QStringLiteral("size"), QString::number(1024 * (k + 1)));
    }
    list->type = QStringLiteral("array");
}

// The mixed document grown to at least `bytes` UTF-8 bytes of text.
std::unique_ptr<CJson> mixedDocument(qsizetype bytes)
{
    auto root = std::make_unique<CJson>();
    qsizetype size = 0;
    for (int i = 0; size < bytes; ++i) {
        addItem(*root, i);
        size += root->GetChild(i)->ToString().toUtf8().size() + 1;
    }
    return root;
}

std::unique_ptr<CJson> flatDocument(int members)
{
    auto root = std::make_unique<CJson>();
    for (int i = 0; i < members; ++i) {
        root->AddChild(QStringLiteral("key%1").arg(i),
                       i % 2 ? QString::number(i + 1) : QStringLiteral("value %1").arg(i));
    }
    return root;
}

void parse(benchmark::State& state, const QString& text)
{
    for (auto _ : state) {
        CJson root;
        root.Parse(text);
        benchmark::DoNotOptimize(root.GetChildCount());
    }
    CJson check;
    check.Parse(text);
    if (check.GetParseError() != CJson::ParseError::None || check.ToString() != text) {
        state.SkipWithError("the document does not round-trip");
    }
    state.SetBytesProcessed(state.iterations() * text.toUtf8().size());
    state.SetComplexityN(text.size());
    state.counters["text_kB"] = static_cast<double>(text.toUtf8().size()) / 1024.0;
}

void write(benchmark::State& state, const CJson& root)
{
    qsizetype size = 0;
    for (auto _ : state) {
        const QString text = root.ToString();
        size = text.size();
        benchmark::DoNotOptimize(text.constData());
    }
    state.SetBytesProcessed(state.iterations() * root.ToString().toUtf8().size());
    state.SetComplexityN(size);
}

void BM_ParseMixed(benchmark::State& state)
{
    parse(state, mixedDocument(state.range(0) * 1024)->ToString());
}

void BM_WriteMixed(benchmark::State& state)
{
    write(state, *mixedDocument(state.range(0) * 1024));
}

void BM_ParseFlat(benchmark::State& state)
{
    parse(state, flatDocument(static_cast<int>(state.range(0)))->ToString());
}

void BM_WriteFlat(benchmark::State& state)
{
    write(state, *flatDocument(static_cast<int>(state.range(0))));
}

// Sizes in kB: 1024 is the 1 MB document.
BENCHMARK(BM_ParseMixed)->RangeMultiplier(4)->Range(16, 4096)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_WriteMixed)->RangeMultiplier(4)->Range(16, 4096)->Unit(benchmark::kMillisecond)->Complexity();
// Member counts: 10,000 is the flat document.
BENCHMARK(BM_ParseFlat)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_WriteFlat)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

} // namespace

BENCHMARK_MAIN();
