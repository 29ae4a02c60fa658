// soak: duplex streams with an echo reference for a long time, and a line
// of figures per minute, to see whether anything grows.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "procfig/process_figures.h"
#include "refhost/commands.h"
#include "refhost/console.h"
#include "refhost/session.h"

namespace refhost {

namespace {

// Two callbacks of one stream further apart than this count as a gap.
constexpr double kGapMs = 50.0;

// The arguments of soak. An empty `echo` means that --echo was not given, which runSoak turns into
// the PLAYBACK endpoint. The endpoints are operands, so they are not among the options.
struct SoakArgs {
    std::vector<std::string> endpoints;
    std::string echo;
    double minutes = 10.0;
    bool noEcho = false;

    // The option's text repeats the default of `minutes`, so change both together. The upper limit
    // of 10080 minutes is seven days.
    std::vector<Option> options() {
        return {
            Option::number("--minutes N", 0.1, 10080, minutes,
                           "run N minutes (default 10)"),
            Option::text("--echo PLAYBACK", echo,
                         "the echo reference's endpoint (default: the\n"
                         "PLAYBACK endpoint)"),
            Option::flag("--no-echo", noEcho, "no echo reference"),
        };
    }
};

std::string soakHelp() {
    return "usage: wasrefhost soak CAPTURE PLAYBACK [--minutes N]\n"
           "                       [--echo PLAYBACK | --no-echo]\n"
           "\n"
           "Runs capture from CAPTURE and a quiet tone to PLAYBACK, with the\n"
           "loopback of PLAYBACK as the capture device's echo reference, for N\n"
           "minutes, and prints a line per minute (the last one may be shorter;\n"
           "a progress line until the first): capture packets, playback spans,\n"
           "echo records, gaps (callbacks of one stream more than 50 ms\n"
           "apart), the process's CPU, threads, handles, private bytes and\n"
           "working set. At the end it says what grew from the first minute to\n"
           "the last. The tool keeps no per-callback records, so its own\n"
           "memory stays put.\n"
           "\n" +
           optionHelp(SoakArgs().options()) + "\n" + kEndpointHelp;
}

// The figures of one minute, and of the process at its end.
struct Minute {
    // Counted up by Soak::add during the minute; the fields from cpuPercent on are filled only
    // when Soak::close ends it.
    uint64_t packets = 0, spans = 0, echoRecords = 0;
    uint64_t captureGaps = 0, playbackGaps = 0;
    double longestMs = 0;
    double cpuPercent = 0;
    size_t threads = 0, handles = 0;
    procfig::Memory memory;
};

// Gathers the figures of a run: start() once, add() for each batch of drained callbacks, finish()
// after the session and then summary(). It keeps one Minute per line printed and no callbacks, so
// its memory grows by one small record a minute.
class Soak {
public:
    // The batch is counted before the time is tested, so callbacks that arrive together with the
    // end of a minute belong to the minute being closed.
    void add(double elapsed, const StreamHost::Drained& drained) {
        for (const PacketInfo& p : drained.packets) {
            ++minute_.packets;
            if (p.hasEcho) ++minute_.echoRecords;
            gap(lastPacket_, p.counter, minute_.captureGaps);
        }
        for (const SpanInfo& s : drained.spans) {
            ++minute_.spans;
            gap(lastSpan_, s.counter, minute_.playbackGaps);
        }
        // The limit comes from the number of minutes closed, not from the last closing time, so
        // lateness does not add up: if the first minute closes at 60.4 s, the second is still due
        // at 120 s. One call closes one minute at most.
        if (elapsed >= 60.0 * (double(minutes_.size()) + 1)) close(elapsed);
    }
    // Ends the current minute: takes the process's figures now, prints the line, stores it and
    // starts again from zero.
    void close(double elapsed) {
        const double cpu = procfig::processCpuSeconds();
        const double wall = elapsed - lastElapsed_;
        // CPU time used since the last closing, as a share of the time passed: 3 s of CPU in 60 s
        // gives 5.0. A minute of no length gives 0 rather than a division by zero.
        minute_.cpuPercent = wall > 0 ? 100.0 * (cpu - lastCpu_) / wall : 0.0;
        minute_.threads = procfig::threadCount();
        minute_.handles = procfig::handleCount();
        minute_.memory = procfig::memory();
        lastCpu_ = cpu;
        lastElapsed_ = elapsed;
        // The minute is not in the vector yet, hence the + 1 for a number that starts at 1.
        print(minutes_.size() + 1, minute_);
        minutes_.push_back(minute_);
        // Clears the counts only. lastPacket_ and lastSpan_ stay, so a gap across the end of a
        // minute is still seen and counts in the later one.
        minute_ = Minute();
    }
    // The last, partial minute, if it saw any callback.
    void finish(double elapsed) {
        // Nothing is printed when no callback came after the last closing, so a run that ends
        // right on a minute gets no empty line.
        if (minute_.packets != 0 || minute_.spans != 0) close(elapsed);
    }
    // Has to run before the first add(): it prints the heading and takes the CPU time from which
    // the first minute's share is measured.
    void start() {
        lastCpu_ = procfig::processCpuSeconds();
        writeOut("minute  packets    spans     echo  gaps(c/p)  longest  cpu %  "
                 "threads  handles  private MB  working MB\n");
    }
    std::string summary() const {
        // A single minute would be compared with itself.
        if (minutes_.size() < 2) return "too short to compare minutes\n";
        // The end of minute 1 is the starting point, so whatever the process took on before then
        // does not count as growth.
        const Minute& a = minutes_.front();
        const Minute& b = minutes_.back();
        auto change = [](const char* what, double from, double to,
                         const char* unit) {
            // A fall is reported as "no growth" too. The test uses the exact difference, not the
            // printed one: 4096 bytes more is 0.004 MB and reads "(grew 0.0)".
            const double d = to - from;
            return std::string(what) + " " + fixed(from, 1) + " -> " +
                   fixed(to, 1) + unit +
                   (d > 0 ? " (grew " + fixed(d, 1) + ")" : " (no growth)") +
                   "\n";
        };
        std::string text = "from minute 1 to minute " +
                           std::to_string(minutes_.size()) + ":\n";
        text += "  " + change("threads", double(a.threads), double(b.threads), "");
        text += "  " + change("handles", double(a.handles), double(b.handles), "");
        // Both ends must be known, or a missing reading would be compared as if it were a real
        // size.
        if (a.memory.known && b.memory.known) {
            text += "  " + change("private bytes", a.memory.privateBytes / 1048576.0,
                                  b.memory.privateBytes / 1048576.0, " MB");
            text += "  " + change("working set", a.memory.workingSet / 1048576.0,
                                  b.memory.workingSet / 1048576.0, " MB");
        } else {
            text += "  memory: GetProcessMemoryInfo gave nothing\n";
        }
        uint64_t gaps = 0;
        for (const Minute& m : minutes_) gaps += m.captureGaps + m.playbackGaps;
        text += "  gaps in all: " + std::to_string(gaps) + "\n";
        return text;
    }

private:
    // Updates one stream's last callback time and the current minute. The caller passes the
    // stream's own `last` and `gaps`, while longestMs is shared by both streams.
    void gap(int64_t& last, int64_t counter, uint64_t& gaps) {
        // 0 stands for "no callback yet": the first callback of a stream has nothing to be
        // measured against.
        if (last != 0) {
            const double ms = (counterSeconds(counter) - counterSeconds(last)) * 1000.0;
            // Exactly 50 ms is not a gap; the distance has to be longer.
            if (ms > kGapMs) ++gaps;
            minute_.longestMs = std::max(minute_.longestMs, ms);
        }
        last = counter;
    }
    static void print(size_t index, const Minute& m) {
        char line[200];
        // Both sizes come from one reading, so one flag decides for both whether "n/a" is shown.
        auto mb = [&](uint64_t bytes) {
            return m.memory.known ? fixed(bytes / 1048576.0, 1) : std::string("n/a");
        };
        // The widths match the heading in start(); change them together. A usual line takes about
        // 105 characters, and snprintf cuts a longer one at the buffer's end. The casts make the
        // 64-bit counts fit %llu on every platform.
        std::snprintf(line, sizeof line,
                      "%6zu %8llu %8llu %8llu %5llu/%-5llu %6.1f ms %6.1f %8zu %8zu "
                      "%11s %11s\n",
                      index, (unsigned long long)m.packets,
                      (unsigned long long)m.spans, (unsigned long long)m.echoRecords,
                      (unsigned long long)m.captureGaps,
                      (unsigned long long)m.playbackGaps, m.longestMs, m.cpuPercent,
                      m.threads, m.handles, mb(m.memory.privateBytes).c_str(),
                      mb(m.memory.workingSet).c_str());
        writeOut(line);
    }

    Minute minute_;
    std::vector<Minute> minutes_;
    // Performance counter values of each stream's latest callback, 0 before the first.
    int64_t lastPacket_ = 0, lastSpan_ = 0;
    double lastCpu_ = 0, lastElapsed_ = 0;
};

// Checks the arguments, runs one duplex session that feeds `soak` while it goes on, and then
// prints what changed.
int runSoak(CommandContext& context) {
    const char* name = "soak";
    SoakArgs args;
    if (!readArgs(name, context.args, args.options(), Operands(args.endpoints, 2))) {
        return kExitUsage;
    }
    // Both operands are read by index below, so exactly two are required.
    if (args.endpoints.size() != 2) {
        return usageError(name, "give a CAPTURE and a PLAYBACK endpoint");
    }
    if (args.noEcho && !args.echo.empty()) {
        return usageError(name, "give --echo or --no-echo, not both");
    }
    SessionConfig config;
    config.command = name;
    config.capture = args.endpoints[0];
    config.playback = args.endpoints[1];
    // Left empty with --no-echo. Otherwise it is never empty here, because PLAYBACK stands in for
    // a missing --echo.
    if (!args.noEcho) config.echo = args.echo.empty() ? config.playback : args.echo;
    config.seconds = args.minutes * 60.0;
    // A run may last for days, so the session is told not to keep a record of each callback. The
    // figures come from onDrained instead, not from `result`.
    config.keepRecords = false;
    // Until the first minute's line.
    config.progressSeconds = 60.0;
    // A tone has no end, so the session's length comes from config.seconds alone. The peak of 0.1
    // keeps it quiet.
    config.makeSource = [](const AudioFormat& format,
                           std::unique_ptr<PlaybackSource>& source, std::string&) {
        source = std::make_unique<ToneSource>(440.0, 0.1, format.sampleRate,
                                              format.channels);
        return true;
    };
    Soak soak;
    bool started = false;
    // Refers to the locals `soak` and `started`, which both outlive the runSession call below. The
    // heading waits for the first batch, so a session that fails before it prints no empty table.
    config.onDrained = [&](double elapsed, const StreamHost::Drained& drained) {
        if (!started) {
            started = true;
            soak.start();
        }
        soak.add(elapsed, drained);
    };
    SessionResult result;
    const int code = runSession(context, config, result);
    // A failed session ends here, without the line of the unfinished minute and without the
    // summary.
    if (code != kExitOk) return code;
    // Must come before summary(), which would otherwise leave out the last, shorter minute.
    soak.finish(result.runSeconds);
    std::string text = "capture " + endpointLabel(result.captureEndpoint) +
                       ", playback " + endpointLabel(result.playbackEndpoint) + ", ";
    // A reference that could not be attached does not fail the run; its reason is added in
    // brackets. With --no-echo there is normally no reason to show.
    text += result.echoAttached ? "echo reference " + endpointLabel(result.echoEndpoint)
                                : "no echo reference" +
                                      (result.echoError.empty()
                                           ? std::string()
                                           : " (" + result.echoError + ")");
    text += "; ran " + fixed(result.runSeconds / 60.0, 2) + " min\n";
    writeOut(text + soak.summary());
    return kExitOk;
}

}  // namespace

// soakHelp and runSoak are local to this file and are reached from outside through this record.
const Command kSoakCommand = {"soak",
                              "duplex with echo for N minutes, figures per minute",
                              &soakHelp, &runSoak, true};

}  // namespace refhost
