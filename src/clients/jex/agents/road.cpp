/*
 * RegisterResource forwards to the LMQ registration; Road gives one process-wide RoadOps, never
 * destroyed.
 */
#include "clients/jex/agents/road.h"

#include "clients/jex/agents/register.h"

namespace agents {

base::Error RegisterResource(const std::string& resource) { return RegisterResourceWithLMQ(resource); }

RoadOps& Road() {
  static auto* ops = new RoadOps;
  return *ops;
}

}  // namespace agents
