/*
 * Holds the one process-wide host pointer, null until one is registered.
 */
#include "link/host.h"

namespace {
LinkHost* gHost = nullptr;
}

void LinkSetHost(LinkHost* host) { gHost = host; }
LinkHost* LinkGetHost() { return gHost; }
