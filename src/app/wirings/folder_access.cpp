#include "app/wirings/folder_access.hpp"

#include "agent_runtime/tool_table.hpp"
#include "folder_access/agent_tools.hpp"
#include "folder_access/grants.hpp"

#include <string>
#include <utility>
#include <vector>

namespace varn::folder_access {

void wire_folder_access(StartupSteps& steps) {
    // The user's folder grants, in canonical form; never fails.
    steps.at_start.push_back([](App& app) {
        std::vector<std::string> folders = load_granted_folders(app);
        if (auto granted = granted_folders(app.state()).lock()) **granted = std::move(folders);
    });
}

}  // namespace varn::folder_access

namespace varn::wirings {

// Its start-up step loads the grants, last.
extern const FeatureWiring folder_access{.order = kFolderGrantsOrder, .wire = [](Wiring& w) {
                                             varn::folder_access::wire_folder_access(w.steps);
                                             varn::folder_access::add_file_tools(
                                                 *w.tools, varn::folder_access::granted_file_ops());
                                         }};

}  // namespace varn::wirings
