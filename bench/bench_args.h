// Defaults of the comparison benchmarks on a shared machine: pairs
// interleaved, several repetitions. Flags on the command line come later and
// win.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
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

// The median of the values; 0 for none.
inline double MedianValue(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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
        return MedianValue(it->second);
    }

private:
    bool realTime_;
    std::map<std::string, std::vector<double>> perIter_;
};

// A timed step, with untimed work before and after it (making and
// releasing what the step uses); empty parts are skipped.
struct TimedStep {
    std::function<bool()> before, step, after;
};

// One step of each per iteration, in alternating order, timed apart, so
// that the load of a shared machine falls on both alike: the median of the
// iterations' ratios of the first's time to the second's (a stall spoils
// one iteration, not the run). A step that fails ends the run with an error
// and the ratio 0.
inline double PairedStepRatio(benchmark::State &state, const TimedStep &first,
                              const TimedStep &second)
{
    using Clock = std::chrono::steady_clock;
    std::vector<double> pairs;
    bool firstFirst = true;
    for (auto _ : state) {
        bool ok = true;
        Clock::duration took[2]{};
        for (int k = 0; k < 2; ++k) {
            const bool isFirst = (k == 0) == firstFirst;
            const TimedStep &s = isFirst ? first : second;
            ok = ok && (!s.before || s.before());
            const auto t0 = Clock::now();
            ok = ok && s.step();
            took[isFirst ? 0 : 1] = Clock::now() - t0;
            ok = (!s.after || s.after()) && ok;
        }
        firstFirst = !firstFirst;
        if (!ok) {
            state.SkipWithError("a call failed");
            return 0;
        }
        if (took[1].count() > 0)
            pairs.push_back((double)took[0].count() / (double)took[1].count());
    }
    if (pairs.empty())
        return 0;
    std::nth_element(pairs.begin(), pairs.begin() + pairs.size() / 2, pairs.end());
    return pairs[pairs.size() / 2];
}

// The same for two whole rounds.
template <class A, class B>
double PairedMedianRatio(benchmark::State &state, A &&first, B &&second)
{
    return PairedStepRatio(state, TimedStep{nullptr, first, nullptr},
                           TimedStep{nullptr, second, nullptr});
}

// Rounds of one call until the timing ends or the call fails; none when the
// benchmark's set-up failed (`notReady` says what is missing).
template <class F>
void RunRounds(benchmark::State &state, bool ready, const char *notReady, F &&round)
{
    if (!ready)
        state.SkipWithError(notReady);
    for (auto _ : state) {
        if (!round()) {
            state.SkipWithError("a call failed");
            break;
        }
    }
}
