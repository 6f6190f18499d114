#pragma once
// The model part of start-up, shared by both modes: finds the provider
// configuration, builds the router (always, possibly without providers) and,
// when providers are configured, its health checker, whose first round of
// probes is over before this returns.

#include <memory>
#include <string>

#include "vlm/router.h"

namespace server {

// The configuration comes from `configPath` when it is given and loads, else
// from ./vlm-config.json, else from the environment; a file that is there but does
// not load is named in a warning with its cause. Never fails.
[[nodiscard]] std::shared_ptr<vlm::Router> initVLM(const std::string& configPath);

}  // namespace server
