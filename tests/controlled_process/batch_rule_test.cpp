// The batch rule on both systems: the name the system will run decides,
// whatever dots, blanks or stream suffix the text carries.
#include "controlled_process/child_io.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "support/files.hpp"
#include "util/path_text.hpp"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#endif

#include <string>

namespace cp = varn::controlled_process;

namespace {

TEST(BatchRule, TheNameTheSystemRunsDecides) {
    const struct {
        std::string program;
        bool batch;
    } cases[] = {
        {"x.bat", true},        {"x.BAT", true},         {"x.bat.", true},      {"x.bat ", true},
        {"x.cmd. .", true},     {"x.bat::$DATA", true},  {"x.bat:s", true},     {"x.Cmd:s:$DATA.", true},
        {"dir/x.bat...", true}, {"tool.cmd.exe", false}, {"cmd.exe", false},    {"x.bat.exe", false},
        {"x.batch", false},     {"x.btm", false},        {"a.bat/tool", false}, {"x.bat/", false},
        {"..", false},          {"x. bat", false},       {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cp::is_batch_program(c.program), c.batch) << "[" << c.program << "]";
}

TEST(BatchRule, RunnableFileName) {
    EXPECT_EQ(cp::runnable_file_name("dir/run.bat. . "), "run.bat");
    EXPECT_EQ(cp::runnable_file_name("run.bat::$DATA"), "run.bat");
    EXPECT_EQ(cp::runnable_file_name("run.bat. :stream"), "run.bat");
#ifdef _WIN32
    EXPECT_EQ(cp::runnable_file_name(R"(C:\dir\run.cmd .)"), "run.cmd");
    EXPECT_EQ(cp::runnable_file_name("C:run.bat"), "run.bat");
#endif
}

#ifdef _WIN32
// Windows reads a leading dot as the start of the extension too, and finds a
// file by its short name; both name a batch file there.
TEST(BatchRule, WindowsNamesOfABatchFile) {
    namespace fs = std::filesystem;
    const varn::testing::TempDir dir("varn-batch");
    const fs::path batch = dir.path() / L"a long batch name.bat";
    std::ofstream(batch) << "@echo ran\r\n";

    EXPECT_TRUE(cp::is_batch_program(R"(C:\dir\.bat)"));
    EXPECT_TRUE(cp::is_batch_program(varn::util::path_to_utf8(batch)));
    wchar_t short_name[MAX_PATH] = {};
    ASSERT_GT(::GetShortPathNameW(batch.c_str(), short_name, MAX_PATH), 0u);
    const std::string short_text = varn::util::path_to_utf8(fs::path(short_name));
    EXPECT_NE(short_text, varn::util::path_to_utf8(batch));
    EXPECT_TRUE(cp::is_batch_program(short_text)) << short_text;
    // The long name of what the short one names.
    const auto names = cp::system_program_names(short_text);
    EXPECT_NE(std::find(names.begin(), names.end(), varn::util::path_to_utf8(batch)), names.end()) << short_text;
}
#endif

}  // namespace
