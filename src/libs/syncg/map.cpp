/*
 * Defines the single marker object whose address means an expunged entry.
 */
#include "libs/syncg/map.h"

namespace tarvo::syncg::detail {

char expungedMarker;

}  // namespace tarvo::syncg::detail
