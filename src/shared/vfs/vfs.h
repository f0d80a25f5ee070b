// vfs/vfs.h: the lookups that find volumes, pools, cluster resources and this server on the
// file server. Include the one header a caller needs, or this one for all of them.
#pragma once

#include "shared/vfs/cluster_vols.h"
#include "shared/vfs/kbpcon.h"
#include "shared/vfs/mount_table.h"
#include "shared/vfs/pools.h"
#include "shared/vfs/resources.h"
#include "shared/vfs/secondary_cache.h"
#include "shared/vfs/server_name.h"
