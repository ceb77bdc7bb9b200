/*
 * Sets the start-up step that loads the native task store into the state's task map.
 */
#include "app/install/agent_runtime.hpp"

#include "agent_runtime/ledger.hpp"

namespace varn::agent_runtime {

void install_agent_runtime(StartupSteps& steps) {
    steps.load_native_task_store = [](App& app) { load_native_task_store(*app.state().tasks, app); };
}

}  // namespace varn::agent_runtime
