// The folder grants' wiring: the installed commands, the start-up load and the
// agent runtime's guards and file tools reach the guarded operations.
#include "app/wirings/folder_access.hpp"
#include "folder_access/agent_tools.hpp"
#include "app/wiring.hpp"
#include "folder_access/grants.hpp"
#include "folder_access/test_support.hpp"
#include "folder_access/texts.hpp"
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace varn::folder_access {
namespace {

using testing::TempDir;
using testing::TestApp;

TEST(FolderTools, InstalledServicesAndCommandsReachTheGuardedOperations) {
    TempDir tmp;
    // The app's data folder is kept apart from tmp/data, the folder that will be granted.
    TestApp app{tmp.path() / "appdata"};
    testing::make_dir(tmp / "data");
    testing::write_file(tmp / "data/a.txt", "hello");
    // The TestApp's folder dialog answers with tmp/data, which choose_folder then grants.
    app.dialogs_.folders.push_back(tmp / "data");

    const OperationTable ops = page_commands(Wiring{});
    const auto& choose_folder =
        ops.operation<void(App&, AppState&, std::function<void(Result<std::optional<std::string>>)>)>("choose_folder");
    const auto& list_grants = ops.operation<Result<FolderList>(AppState&)>("list_grants");
    const auto& list_directory = ops.operation<Result<JsonText>(std::string, AppState&)>("list_directory");
    const auto& read_text_file = ops.operation<Result<std::string>(std::string, AppState&)>("read_text_file");
    const auto& write_text_file = ops.operation<Done(std::string, std::string, AppState&)>("write_text_file");
    const auto& revoke_folder = ops.operation<Done(std::string, App&, AppState&)>("revoke_folder");
    StartupSteps steps;
    wire_folder_access(steps);
    std::optional<Result<std::optional<std::string>>> chosen;
    // choose_folder answers through the callback, and the assertion below requires that it was
    // called before choose_folder returned.
    choose_folder(app, app.state(), [&](Result<std::optional<std::string>> r) { chosen = std::move(r); });
    ASSERT_TRUE(chosen.has_value() && chosen->has_value());
    EXPECT_EQ(**chosen, std::optional<std::string>(tmp / "data"));
    // The start-up step reads the stored grants back into the state.
    (*folder_access::granted_folders(app.state()).lock())->clear();
    // The in-memory grants were just cleared, so the list that comes back shows the start-up step
    // restoring them from storage.
    run_startup_steps(steps, app);
    EXPECT_EQ(**folder_access::granted_folders(app.state()).lock(), (std::vector<std::string>{tmp / "data"}));
    EXPECT_EQ(list_grants(app.state()).value(), (FolderList{tmp / "data"}));
    // The page command's listing text puts its keys in the order name, path, is_dir, size; size 5
    // is the length of "hello".
    EXPECT_EQ(list_directory(tmp / "data", app.state()).value().text,
              R"([{"name":"a.txt","path":")" + (tmp / "data/a.txt") + R"(","is_dir":false,"size":5}])");
    EXPECT_EQ(read_text_file(tmp / "data/a.txt", app.state()).value(), "hello");
    ASSERT_TRUE(write_text_file(tmp / "data/a.txt", "bye", app.state()).has_value());

    const FileToolOps services = granted_file_ops();
    EXPECT_EQ(services.authorize_path(app.state(), tmp / "data/a.txt").value(), tmp / "data/a.txt");
    EXPECT_EQ(services.resolve_write_target(app.state(), tmp / "data/b.txt").value(), tmp / "data/b.txt");
    auto listed = services.list_directory(app.state(), tmp / "data");
    ASSERT_TRUE(listed.has_value());
    // After the write the size is 3 ("bye"), and json::dump writes the keys in alphabetical order,
    // unlike the page command's text.
    EXPECT_EQ(json::dump(*listed),
              R"([{"is_dir":false,"name":"a.txt","path":")" + (tmp / "data/a.txt") + R"(","size":3}])");
    EXPECT_EQ(services.read_text_file(app.state(), tmp / "data/a.txt").value(), "bye");
    // With the overwrite flag false, writing to an existing file fails, and the OS text for EEXIST
    // (17) follows the create-new prefix.
    EXPECT_EQ(services.write_file_guarded(app.state(), tmp / "data/a.txt", "x", false).error(),
              std::string(kCreateNewFailedPrefix) + "File exists (os error 17)");
    ASSERT_TRUE(services.write_file_guarded(app.state(), tmp / "data/a.txt", "x", true).has_value());
    // tmp/a.txt does not exist, so opening it fails with the cannot-access prefix followed by the
    // OS text for ENOENT (2).
    EXPECT_EQ(services.open_local_file(app.state(), tmp / "a.txt").error(),
              std::string(kCannotAccessPrefix) + "No such file or directory (os error 2)");

    ASSERT_TRUE(revoke_folder(tmp / "data", app, app.state()).has_value());
    // After the revoke, the same read fails with the not-granted text, which shows that the file
    // operations consult the current grant list.
    EXPECT_EQ(services.read_text_file(app.state(), tmp / "data/a.txt").error(), kPathNotGranted);
}

}  // namespace
}  // namespace varn::folder_access
