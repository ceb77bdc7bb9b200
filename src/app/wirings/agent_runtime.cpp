#include "app/wirings/agent_runtime.hpp"

#include "agent_runtime/ledger.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace varn::agent_runtime {

namespace {

// The task map keeps every tool output for good, and each tool call makes a
// few short-lived buffers of its output's size (the file read, its JSON
// text, the reply) on whichever worker runs it. glibc raises its mmap
// threshold to the size of the largest block freed, so after the first
// large call such buffers come from the per-thread heaps, which keep what
// they once held: with 5 MiB reads on several workers the process grew to
// more than twice the ledger it holds. A fixed threshold keeps large
// buffers in their own mappings, returned when freed.
void keep_large_buffers_apart() {
#if defined(__GLIBC__)
    constexpr int kLargeBufferBytes = 1 << 20;
    (void)mallopt(M_MMAP_THRESHOLD, kLargeBufferBytes);
#endif
}

}  // namespace

void wire_agent_runtime(StartupSteps& steps) {
    // Task ledger recovery; never fails.
    steps.at_start.push_back([](App& app) {
        keep_large_buffers_apart();
        load_native_task_store(agent_runtime::native_task_store(app.state()), app);
    });
}

}  // namespace varn::agent_runtime

namespace varn::wirings {

// Its start-up step recovers the task ledger, after the session registry
// and the observation store are made.
extern const FeatureWiring agent_runtime{.order = kTaskLedgerOrder,
                                         .wire = [](Wiring& w) { varn::agent_runtime::wire_agent_runtime(w.steps); }};

}  // namespace varn::wirings
