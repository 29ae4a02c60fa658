// The sub-commands. Each lives in a commands_*.cpp of its own and is
// entered in the table of main.cpp.
#pragma once

#include "refhost/cli.h"
#include "signal/samples.h"

namespace refhost {

extern const Command kListCommand;    // commands_list.cpp
extern const Command kEventsCommand;  // commands_events.cpp
extern const Command kPlayCommand;     // commands_stream.cpp
extern const Command kRecordCommand;   // commands_stream.cpp
extern const Command kLoopCommand;     // commands_stream.cpp
extern const Command kTimingCommand;   // commands_stream.cpp
extern const Command kLatencyCommand;  // commands_latency.cpp
extern const Command kDemoCommand;     // commands_demo.cpp
extern const Command kSoakCommand;     // commands_soak.cpp
extern const Command kSignalCommand;   // commands_wav.cpp
extern const Command kAnalyzeCommand;  // commands_wav.cpp

using sig::SampleType;
// "--format F": a sample type by its name (parseSampleType) into `type`.
Option sampleTypeOption(SampleType& type, const char* help);

class Json;
// What list shows: as text on standard output or, when `json` is given,
// into *json (and nothing on standard output); failures on standard error.
// `formats`: open each endpoint briefly for its format. Returns the exit
// code.
int listEndpoints(CommandContext& context, bool formats, Json* json);

}  // namespace refhost
