#pragma once

#include "comport.h"
#include "link.h"
#include "portlink.h"
#include "updaterun.h"
#include "updatestate.h"

class RecordSink;
class RunView;

// A run and what it speaks through, made together and in the one order that works: the state
// they share, the port, the link over the port, the run's way through both, and the run. The
// window, a station and a single zidari-flash run each hold one; it belongs to the thread that made
// it.
struct RunRig {
    // `view`: the run's face; `sink`: where each run leaves its record (none when null). Both
    // must outlive the rig. The link is a child of `owner`, when given (the window's, in its
    // object tree as the design has it).
    explicit RunRig(RunView& view, RecordSink* sink = nullptr, QObject* owner = nullptr)
        : link(state, port, owner), transport(link, port), run(state, transport, view, sink) {}

    UpdateState state;
    ComPort port;
    Link link;
    PortLink transport;
    UpdateRun run;
};
