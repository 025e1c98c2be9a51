#pragma once
// Every header of the memory records at once, for the callers that have not moved to the one
// they need.

#include "memory/capture.hpp"
#include "memory/consolidate.hpp"
#include "memory/delete.hpp"
#include "memory/pins.hpp"
#include "memory/review.hpp"
#include "memory/revise.hpp"
#include "memory/save.hpp"
