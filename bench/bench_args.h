// Defaults of the comparison benchmarks on a shared machine: pairs
// interleaved, several repetitions. Flags on the command line come later and
// win.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

inline void InitInterleaved(int *argc, char ***argv, int repetitions)
{
    static std::vector<char *> args;
    static std::string reps, inter = "--benchmark_enable_random_interleaving=true",
                             minTime = "--benchmark_min_time=0.2";
    reps = "--benchmark_repetitions=" + std::to_string(repetitions);
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, {reps.data(), inter.data(), minTime.data()});
    *argc = (int)args.size();
    *argv = args.data();
    benchmark::Initialize(argc, *argv);
}

// Collects the time per iteration of every repetition and gives their median:
// robust against the spells when the machine's other load slows one down.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    // CPU time of the benchmark's thread, or real time when the work it
    // measures happens in another process too.
    explicit MedianReporter(bool realTime = false) : realTime_(realTime) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0)
                perIter_[r.run_name.function_name].push_back(
                    (realTime_ ? r.real_accumulated_time : r.cpu_accumulated_time) /
                    (double)r.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double Median(const std::string &name) const
    {
        auto it = perIter_.find(name);
        if (it == perIter_.end() || it->second.empty())
            return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

private:
    bool realTime_;
    std::map<std::string, std::vector<double>> perIter_;
};
