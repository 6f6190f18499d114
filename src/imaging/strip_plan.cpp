#include "imaging/strip_plan.h"

#include <algorithm>

namespace imaging::detail {
namespace {

// Whether splicing `encoded` fresh MCUs into a strip of `columns` costs less than libjpeg
// on the whole strip. A fresh MCU costs about one and a half (libjpeg's encoding and
// finding its end in the bits), keeping the rest a tenth, and finding every MCU of a strip
// that libjpeg encoded whole half a strip.
constexpr bool spliceIsCheaper(int encoded, int columns, bool indexed) {
  return 15 * encoded + columns + (indexed ? 0 : 5 * columns) < 10 * columns;
}
// Strips a libjpeg encoding of changed MCU columns spans at most, so that the work can be
// shared.
constexpr int kRectStrips = 8;
// The work (in MCUs encoded by libjpeg) below which the caller does it alone: waking the
// threads would cost more than it saves.
constexpr int kSpreadWork = 2000;

// The runs of MCUs of `strip` whose numbers differ between `now` and `was`, each with the
// MCU after it, into strip.fresh; the MCUs libjpeg would encode to splice them.
int changedRuns(Strip& strip, const uint64_t* now, const uint64_t* was, int columns) {
  for (int m = 0; m < columns;) {
    if (now[m] == was[m]) {
      ++m;
      continue;
    }
    int b = m;
    while (b < columns && now[b] != was[b]) ++b;
    // The MCU after a run is encoded again too: its DC differences follow from the run.
    const int end = std::min(b + 1, columns);
    if (strip.freshUsed > 0 && m <= strip.fresh[strip.freshUsed - 1].to + 1) {
      strip.fresh[strip.freshUsed - 1].to = end;
    } else {
      if (strip.fresh.size() <= strip.freshUsed) strip.fresh.emplace_back();
      strip.fresh[strip.freshUsed].from = m;
      strip.fresh[strip.freshUsed++].to = end;
    }
    m = b;
  }
  int encoded = 0;
  for (size_t k = 0; k < strip.freshUsed; ++k)
    encoded += strip.fresh[k].to - std::max(strip.fresh[k].from - 1, 0);
  return encoded;
}

// The jobs of the fresh pieces of strip i: strips below each other with the same columns
// share one libjpeg encoding.
bool addSpliceJobs(Strip& strip, int i, int columns, const MCUReader& reader, FramePlan& plan) {
  plan.next.clear();
  for (size_t k = 0; k < strip.freshUsed; ++k) {
    Fresh& f = strip.fresh[k];
    // The kept offsets a splice needs: where the fresh MCUs go, where the kept ones go on
    // and, to find the fresh end from it, the end of the kept MCU after them.
    f.throughNext = strip.indexed && f.to < columns;
    if (strip.indexed && !(FindOffset(strip, f.from, reader) && FindOffset(strip, f.to, reader) &&
                           (!f.throughNext || FindOffset(strip, f.to + 1, reader))))
      return false;
    plan.spliced += static_cast<uint64_t>(f.to - f.from);
    auto same = std::ranges::find_if(plan.open, [&](size_t j) {
      const Job& job = plan.jobs[j];
      return job.last == i && job.from == f.from && job.to == f.to &&
             job.throughNext == f.throughNext && job.last - job.first < kRectStrips;
    });
    if (same != plan.open.end()) {
      plan.jobs[*same].last = i + 1;
      plan.next.push_back(*same);
    } else {
      plan.next.push_back(plan.jobs.size());
      plan.jobs.push_back({false, i, i + 1, f.from, f.to, f.throughNext});
    }
  }
  std::swap(plan.open, plan.next);
  return true;
}

// Runs of strips encoded whole, in pieces that the `slots` share.
void addDirectJobs(const std::vector<Strip>& strips, int direct, int columns, size_t slots,
                   FramePlan& plan) {
  const int count = static_cast<int>(strips.size());
  const size_t perPiece = std::max<size_t>(8, (static_cast<size_t>(direct) + slots - 1) / slots);
  for (int i = 0; i < count;) {
    if (strips[static_cast<size_t>(i)].plan != Strip::Plan::kDirect) {
      ++i;
      continue;
    }
    int end = i + 1;
    while (end < count && strips[static_cast<size_t>(end)].plan == Strip::Plan::kDirect &&
           static_cast<size_t>(end - i) < perPiece)
      ++end;
    plan.jobs.push_back({true, i, end, 0, columns, false});
    i = end;
  }
}

}  // namespace

bool FramePlan::Spread() const { return work >= kSpreadWork; }

bool PlanFrame(std::vector<Strip>& strips, int columns, bool reuse, std::span<const uint64_t> now,
               std::span<const uint64_t> was, const MCUReader& reader, size_t slots,
               std::atomic<int>* pending, FramePlan& plan) {
  plan.jobs.clear();
  plan.open.clear();
  plan.work = 0;
  plan.spliced = 0;
  int direct = 0;
  const int count = static_cast<int>(strips.size());
  for (int i = 0; i < count; ++i) {
    Strip& strip = strips[static_cast<size_t>(i)];
    strip.plan = Strip::Plan::kKeep;
    strip.freshUsed = 0;
    int encoded = columns;  // MCUs libjpeg would encode to splice
    if (reuse && strip.bytes) {
      const uint64_t* n = now.data() + static_cast<size_t>(i) * columns;
      const uint64_t* w = was.data() + static_cast<size_t>(i) * columns;
      if (std::equal(n, n + columns, w)) continue;
      encoded = changedRuns(strip, n, w, columns);
      if (strip.freshUsed == 0) continue;
    }
    if (!strip.bytes || !spliceIsCheaper(encoded, columns, strip.indexed)) {
      strip.plan = Strip::Plan::kDirect;
      strip.freshUsed = 0;
      ++direct;
      plan.work += columns;
      continue;
    }
    strip.plan = Strip::Plan::kSpliced;
    plan.work += encoded + (strip.indexed ? 0 : columns / 4);
    pending[i] = static_cast<int>(strip.freshUsed);
    if (!addSpliceJobs(strip, i, columns, reader, plan)) return false;
  }
  addDirectJobs(strips, direct, columns, slots, plan);
  return true;
}

}  // namespace imaging::detail
