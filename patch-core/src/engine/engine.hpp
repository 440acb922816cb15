#pragma once
// The patch core's narrow public face: everything the launcher backend calls.

#include "engine/apply.hpp"
#include "engine/assemble.hpp"
#include "engine/download.hpp"
#include "engine/journal.hpp"
#include "engine/plan.hpp"
#include "engine/prepare.hpp"
#include "engine/state.hpp"
#include "engine/store.hpp"
#include "engine/system.hpp"
#include "engine/verify.hpp"
