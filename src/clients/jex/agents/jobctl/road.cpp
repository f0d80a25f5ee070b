#include "clients/jex/agents/jobctl/road.h"

namespace agents {

RoadOps& Road() {
  static auto* ops = new RoadOps;
  return *ops;
}

}  // namespace agents
