#pragma once
// fuzz::HeadlessInput: the input controller of the fuzz targets, over a headless desktop
// installed as the process desktop, with pauses that do not sleep and fixed chances, so
// that an action of any length runs at once and nothing reaches a real screen.

#include <chrono>
#include <memory>

#include "desktop/headless/headless_desktop.h"
#include "input/darwin_input_controller.h"

namespace fuzz {

class FixedRandom final : public input::RandomSource {
 public:
  double NextDouble() override { return 0.5; }
  int NextInt(int) override { return 0; }
};

struct HeadlessInput {
  std::shared_ptr<desktop::HeadlessDesktop> desktop = desktop::HeadlessDesktop::New();
  FixedRandom random;
  std::shared_ptr<input::DarwinInputController> controller =
      std::make_shared<input::DarwinInputController>(
          [](const base::Context&, std::chrono::milliseconds) {}, random);

  HeadlessInput() { (void)desktop::Install(desktop); }
};

}  // namespace fuzz
