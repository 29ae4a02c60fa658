// The sub-commands. Each lives in a commands_*.cpp of its own and is
// entered in the table of main.cpp.
#pragma once

#include "refhost/cli.h"

namespace refhost {

extern const Command kListCommand;    // commands_list.cpp
extern const Command kEventsCommand;  // commands_events.cpp

}  // namespace refhost
