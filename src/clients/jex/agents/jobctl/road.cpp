#include "clients/jex/agents/jobctl/road.h"

#include "clients/jex/agents/process/register.h"

namespace agents {

base::Error RegisterResource(const std::string& resource) { return RegisterResourceWithLMQ(resource); }

RoadOps& Road() {
  static auto* ops = new RoadOps;
  return *ops;
}

}  // namespace agents
