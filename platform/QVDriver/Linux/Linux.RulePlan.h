#pragma once

#include "Linux.Rules.h"
#include "QVDriver.Filter.h"

// Reads from a parsed filter what the kernel's rules can decide on their own: the
// transport protocols and the remote ranges that are never wanted. The rules
// divert a superset of what the filter selects; each diverted packet is still
// checked against the whole filter.
void PlanRules(const QVDriver::TDivertFilter& Filter, TDiversionRules& Rules);
