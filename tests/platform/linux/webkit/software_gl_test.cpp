/*
 * Checks gl_draws_in_software against a fresh temporary device folder per case, filled with node
 * files of chosen permission modes, and compares its verdict with each value of the software
 * override. The cases expect hardware drawing whenever some render node can be opened, even if an
 * earlier one cannot, and software drawing with only card nodes, an empty folder, no folder, or an
 * override of "1" or "true".
 */
#include "platform/linux/webkit/software_gl.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using varn::platform::gl_draws_in_software;

namespace {

// A new folder per case, so no case sees another's nodes.
struct DriFolder {
    varn::testing::TempDir tmp{"dri"};
    const fs::path& dir = tmp.path();
    void node(const std::string& name, mode_t mode = 0660) const {
        // Writing one byte creates the file; chmod then sets the mode, where 0000 makes the node
        // unopenable.
        std::ofstream(dir / name).put('\0');
        ::chmod((dir / name).c_str(), mode);
    }
};

}  // namespace

TEST(SoftwareGl, ARenderNodeThisUserMayOpenMeansAGpu) {
    const struct {
        const char* what;
        std::vector<std::pair<std::string, mode_t>> nodes;
        // Null leaves the override unset; "", "0" and "false" leave the choice to the nodes.
        const char* always_software;
        bool software;
    } cases[] = {
        {"no device folder contents", {}, nullptr, true},
        {"only a card node (display, no rendering)", {{"card0", 0660}}, nullptr, true},
        {"a render node", {{"card0", 0660}, {"renderD128", 0660}}, nullptr, false},
        {"a render node, but software asked for", {{"renderD128", 0660}}, "1", true},
        {"a render node, software asked for as true", {{"renderD128", 0660}}, "true", true},
        {"a render node, software turned off with 0", {{"renderD128", 0660}}, "0", false},
        {"a render node, software turned off with false", {{"renderD128", 0660}}, "false", false},
        {"a render node, the variable empty", {{"renderD128", 0660}}, "", false},
        {"a second render node that opens", {{"renderD128", 0000}, {"renderD129", 0660}}, nullptr, false},
    };
    for (const auto& c : cases) {
        DriFolder dri;
        for (const auto& [name, mode] : c.nodes) dri.node(name, mode);
        EXPECT_EQ(gl_draws_in_software(dri.dir, c.always_software), c.software) << c.what;
    }
    EXPECT_TRUE(gl_draws_in_software("/nonexistent/dri", nullptr)) << "no device folder at all";
}
