// Hundreds of random small files, header bytes and all, played at full speed: whatever the
// file, the player must end by itself, with 0 or 255, with the machine as the BIOS had it, and
// play exactly the bytes after the header.

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <thread>

#include "support/files.h"
#include "support/run_bliptune.h"
#include "trace_checks.h"

namespace e2e
{
namespace
{

using namespace test_support;

constexpr int file_count = 400;
constexpr unsigned seed = 20261222;  // fixed, so that a failure comes back on the next run

struct RandomFile {
    std::vector<uint8_t> bytes;
    uint32_t rate = 0;
};

RandomFile random_file(std::mt19937 &random)
{
    RandomFile f;
    // A tenth of the files around the header's boundaries, the rest anywhere up to 3,000 bytes.
    size_t size = random() % 10 == 0 ? random() % 60 : random() % 3001;
    f.bytes.resize(size);
    for (auto &b : f.bytes) {
        b = static_cast<uint8_t>(random());
    }
    if (size >= 28) {
        // Half the rates playable; the others below 19 or anywhere above 48,000.
        switch (random() % 4) {
        case 0:
        case 1:
            f.rate = 19 + random() % (48000 - 19 + 1);
            break;
        case 2:
            f.rate = random() % 19;
            break;
        default:
            f.rate = 48001 + random() % (UINT32_MAX - 48001);
            break;
        }
        for (int i = 0; i < 4; ++i) {
            f.bytes[24 + i] = static_cast<uint8_t>(f.rate >> (8 * i));
        }
    }
    return f;
}

// What is wrong with one run, or nothing.
std::string judge(const RandomFile &f, const std::string &name, const Outcome &run,
                  const std::string &trace_text)
{
    if (!run.exited) {
        return run.describe();
    }
    if (!run.err.empty()) {
        return "stderr: " + run.err;
    }
    Trace trace;
    if (std::string problem = parse_trace(trace_text, trace); !problem.empty()) {
        return problem;
    }
    size_t size = f.bytes.size();
    bool playable = size >= 28 && f.rate >= 19 && f.rate <= 48000;
    std::string report = "Playing " + name + " (" + std::to_string(size) + " bytes, " +
                         std::to_string(f.rate) + " hz)\n";
    if (!playable) {
        std::string expected = size == 0 ? "Error: Can't allocate RAM for sample\n"
                               : size < 28
                                   ? "Error: " + name + " is too short (28 bytes at least)\n"
                                   : report + "Error: Sample rate must be 19 to 48000 hz\n";
        if (run.out != expected) {
            return "stdout \"" + run.out + "\", expected \"" + expected + "\"";
        }
        if (run.status != 255) {
            return "exit status " + std::to_string(run.status) + " after a refusal";
        }
        auto r = check_untouched(trace, 255);
        return r ? "" : r.message();
    }
    if (run.status != 0) {
        return "exit status " + std::to_string(run.status) + " after playback";
    }
    if (run.out.compare(0, report.size(), report) != 0) {
        return "stdout \"" + run.out.substr(0, 200) + "\", expected the report \"" + report + "\"";
    }
    if (auto r =
            check_counter_texts(run.out.substr(report.size()), static_cast<uint32_t>(size), "");
        !r) {
        return r.message();
    }
    // Many players run at once here, and a host that stalls one of them in the middle of its
    // set-up may let a BIOS interrupt in; the table tests hold the exact timing, this one the
    // bytes played and the state left.
    std::vector<unsigned> expected_counts;
    for (size_t i = 44; i < size; ++i) {
        expected_counts.push_back(f.bytes[i] / 4u);
    }
    if (counts_played(trace) != expected_counts) {
        return "played " + std::to_string(counts_played(trace).size()) + " counts, not the " +
               std::to_string(expected_counts.size()) + " sample bytes divided by 4";
    }
    if (trace.exit.status != "0" || trace.exit.ch0_mode != 3 || trace.exit.ch0_count != 65536 ||
        trace.exit.port61 != 0x0c || trace.exit.vector8 != "bios") {
        return "left the machine changed: " + trace.exit.line;
    }
    return "";
}

TEST(RandomFiles, EndCleanlyAndPlayEveryByte)
{
    std::mt19937 random(seed);
    std::vector<RandomFile> files;
    for (int i = 0; i < file_count; ++i) {
        files.push_back(random_file(random));
    }
    TempDir dir;
    std::atomic<int> next{0};
    std::mutex failures_lock;
    std::vector<std::string> failures;
    auto worker = [&] {
        for (int i = next++; i < file_count; i = next++) {
            std::string name = dir.file("random-" + std::to_string(i) + ".wav");
            std::string trace_path = dir.file("trace-" + std::to_string(i));
            write_file(name, files[i].bytes);
            Settings settings;
            settings.environment = {{"BLIPTUNE_SPEED", "max"}, {"BLIPTUNE_TRACE", trace_path}};
            Outcome run = run_bliptune({name}, settings);
            std::string problem = judge(files[i], name, run, read_file(trace_path));
            if (!problem.empty()) {
                std::lock_guard<std::mutex> hold(failures_lock);
                failures.push_back("file " + std::to_string(i) + " (" +
                                   std::to_string(files[i].bytes.size()) + " bytes, rate " +
                                   std::to_string(files[i].rate) + "): " + problem);
            }
        }
    };
    // Each player keeps a core busy with its counter loop; half the cores leave room for the
    // interrupt signals and the rest of the machine.
    unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back(worker);
    }
    for (auto &t : pool) {
        t.join();
    }
    for (const auto &failure : failures) {
        ADD_FAILURE() << failure;
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << file_count
                                  << " files failed (seed " << seed << ")";
}

}  // namespace
}  // namespace e2e
