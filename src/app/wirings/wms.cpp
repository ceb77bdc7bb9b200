/*
 * Builds one WMS environment per process and wires the wms.query tool over it. The environment's
 * credential store is chosen at compile time: Credential Manager on Windows, the Secret Service
 * keyring elsewhere. The tool's run closure captures the environment's shared pointer, so the
 * store and query link it reaches live as long as the tool table holds that closure.
 */
#include "app/wirings/wms.hpp"
#include "app/wiring.hpp"
#include "wms/agent_tools.hpp"

#ifdef _WIN32
#include "platform/windows/credentials/credential_manager_store.hpp"
#else
#include "platform/linux/keyring/secret_credential_store.hpp"
#endif

namespace varn::wms {

std::shared_ptr<WmsEnvironment> default_wms_environment() {
    // A function-local static: it is built once, on the first call, with thread-safe
    // initialization, and every later call returns the same pointer.
    static const std::shared_ptr<WmsEnvironment> env = [] {
        auto e = std::make_shared<WmsEnvironment>();
#ifdef _WIN32
        e->store = platform::credentials::make_credential_manager_store();
#else
        e->store = platform::keyring::make_secret_credential_store();
#endif
        return e;
    }();
    return env;
}

void wire_wms_tool(agent_runtime::ToolTable& tools, std::shared_ptr<WmsEnvironment> env) {
    add_wms_tools(tools,
                  WmsToolOps{
                      .parse_wms_query_input = parse_wms_query_input,
                      .run_wms_query = [env](App& app, const std::string& owner, const agent_runtime::ToolCall& call,
                                             const Input& input) -> Result<json::Value> {
                          // The store is dereferenced on every call, and the query link is passed
                          // from the same captured environment.
                          return run_wms_query_tool(*env->store, owner, input, app.state(), call, env->query);
                      },
                  });
}

}  // namespace varn::wms

namespace varn::wirings {

// The environment the wms_connection command shares with the wms.query tool.
extern const FeatureWiring wms{.order = kAnyOrder, .wire = [](Wiring& w) {
                                   w.wms = varn::wms::default_wms_environment();
                                   varn::wms::wire_wms_tool(*w.tools, w.wms);
                               }};

}  // namespace varn::wirings
