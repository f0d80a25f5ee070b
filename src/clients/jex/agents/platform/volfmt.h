// agents/platform/volfmt.h: what the agent reads and writes on a volume, the format it shares
// with kivutil (clients/jex/volfmt): the velmark.kbpstat record, whole extended attributes, the
// .cbvsig signatures, the temporary stub names and the verify report. The agent's code names
// them as its own.
#pragma once

#include "clients/jex/volfmt/attrib.h"
#include "clients/jex/volfmt/cbvsig.h"
#include "clients/jex/volfmt/flip_temp.h"
#include "clients/jex/volfmt/report.h"
#include "clients/jex/volfmt/stub_temp.h"
#include "clients/jex/volfmt/xattr_io.h"

namespace agents {

using namespace ::volfmt;

}  // namespace agents
