// The raw cost of a plain C++ Mersenne Twister: nanoseconds per 32-bit word
// drawn from std::mt19937, the median of several passes. The benchmark
// holds the strategy's per-spin cost against the cost of the words a spin
// draws. Usage: mt_raw [words per pass] [passes]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv) {
    const long words = argc > 1 ? std::atol(argv[1]) : 50000000L;
    const int passes = argc > 2 ? std::atoi(argv[2]) : 7;
    std::mt19937 generator(5489u);
    std::uint32_t sink = 0;
    std::vector<double> ns_per_word;
    for (int pass = 0; pass < passes; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < words; ++i) sink += generator();
        const auto stop = std::chrono::steady_clock::now();
        ns_per_word.push_back(std::chrono::duration<double, std::nano>(stop - start).count() /
                              static_cast<double>(words));
    }
    std::sort(ns_per_word.begin(), ns_per_word.end());
    // The sink keeps the draws from being optimised away.
    std::printf("%.4f %u\n", ns_per_word[ns_per_word.size() / 2], static_cast<unsigned>(sink));
    return 0;
}
