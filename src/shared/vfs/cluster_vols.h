// vfs/cluster_vols.h: the names of all volumes of all cluster pools, from the cluster SDK
// library "libhrlsdk.so", loaded at run time (and left loaded).
#pragma once

extern "C" {

// A newly allocated text holding every volume name of every cluster pool, each followed by one
// blank ("" when there are no pools), or NULL on failure. Progress and failures are printed to
// standard output. The caller releases the text with free().
char* GetAllClusterVols(void);

}  // extern "C"
