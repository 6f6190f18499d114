#include "input/pacing.h"

#include <mutex>
#include <random>
#include <thread>

namespace input {
namespace {

class ProcessGenerator final : public RandomSource {
 public:
  ProcessGenerator() : gen_(std::random_device{}()) {}

  double NextDouble() override {
    std::lock_guard lock(mu_);
    // 53 random bits: never 1.0, which generate_canonical can return.
    return static_cast<double>(gen_() >> 11) * 0x1.0p-53;
  }

  int NextInt(int n) override {
    std::lock_guard lock(mu_);
    return std::uniform_int_distribution<int>(0, n - 1)(gen_);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;
};

}  // namespace

Sleeper RealSleeper() {
  return [](const base::Context& ctx, std::chrono::milliseconds d) { (void)ctx.WaitFor(d); };
}

RandomSource& ProcessRandom() {
  static ProcessGenerator generator;
  return generator;
}

}  // namespace input
