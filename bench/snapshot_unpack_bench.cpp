// The unpack of a snapshot file of 1,000 members: the in-process reader
// against the tar xzf the earlier builds ran, on files tar czf made.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/filesystem.hpp>

#include "foundation/tq_utils_common.h"
#include "module/tq_snapshot_reader.h"

namespace {

namespace fs = boost::filesystem;

// With "./" and its one folder, the 1,000 members a snapshot file may hold.
constexpr int kFiles = 998;

// A scratch folder holding <files> files of <bytes> each, text as yaml
// files are, in itself and one folder, packed by tar czf into s.snap.
class Snapshot {
public:
    Snapshot(int files, int bytes)
    {
        char pattern[] = "/tmp/tq_unpack_bench.XXXXXX";
        root_ = ::mkdtemp(pattern);
        const fs::path packed = fs::path(root_) / "packed";
        fs::create_directories(packed / "sub");
        std::string text;
        for (int i = 0; text.size() < static_cast<std::size_t>(bytes); ++i)
            text += "  - schema: public\n    name: table_" + std::to_string(i * 7919 % 100003) + "\n";
        text.resize(static_cast<std::size_t>(bytes));
        for (int i = 0; i < files; ++i) {
            const fs::path file = (i % 2 == 0 ? packed : packed / "sub") / ("m" + std::to_string(i) + ".yaml");
            std::FILE* f = std::fopen(file.c_str(), "w");
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        std::string output;
        if (tq_utils_common::execute_command("cd '" + packed.string() + "' && /bin/tar czf ../s.snap .", output) != 0)
            std::abort();
        fs::remove_all(packed);
    }
    ~Snapshot() { fs::remove_all(root_); }

    std::string file() const { return root_ + "/s.snap"; }
    std::string into() const { return root_ + "/into"; }

private:
    std::string root_;
};

void BM_reader_unpack(benchmark::State& state)
{
    const Snapshot snapshot(kFiles, static_cast<int>(state.range(0)));
    tq_snapshot_reader::unpack_request request;
    request.file = snapshot.file();
    request.folder = snapshot.into();
    request.limits = {256u * 1024 * 1024, 512u * 1024 * 1024, 1000};
    for (auto _ : state) {
        const auto result = tq_snapshot_reader::unpack_snapshot_file(request);
        if (result.status != tq_snapshot_reader::unpack_result::outcome::unpacked) {
            state.SkipWithError(result.problem.c_str());
            break;
        }
        state.PauseTiming();
        fs::remove_all(snapshot.into());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kFiles * state.range(0));
}

void BM_tar_xzf(benchmark::State& state)
{
    const Snapshot snapshot(kFiles, static_cast<int>(state.range(0)));
    // As the earlier builds ran it: the folder made, then tar into it.
    const std::string command = "/bin/tar xzf " + snapshot.file() + " -C " + snapshot.into();
    for (auto _ : state) {
        fs::create_directory(snapshot.into());
        std::string output;
        if (tq_utils_common::execute_command(command, output) != 0) {
            state.SkipWithError(output.c_str());
            break;
        }
        state.PauseTiming();
        fs::remove_all(snapshot.into());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kFiles * state.range(0));
}

// Files of 1 KiB (a snapshot file's usual shape, with the most members one
// may hold) and of 256 KiB (250 MiB, half the total limit).
BENCHMARK(BM_reader_unpack)->Arg(1024)->Arg(256 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_tar_xzf)->Arg(1024)->Arg(256 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
