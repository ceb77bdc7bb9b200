/*
 * Writes a script into the test's own temporary directory, forks, redirects the child's standard
 * input and output to files there and execs the binary. It then waits for the child and reads the
 * output file back line by line. Every run reuses the same in.jsonl and out.jsonl, so each run
 * overwrites the last.
 */
#pragma once
// Runs a varn-invoke binary as a child process with a script on its standard
// input and collects its answer lines.
#include "json/json.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct DriverRun {
    int exit_code = -1;
    std::vector<std::string> lines;
    std::chrono::milliseconds elapsed{0};
};

class DriverTest : public ::testing::Test {
protected:
    DriverRun run(const char* binary, const std::string& script, std::vector<std::string> extra_args = {}) {
        const fs::path in = dir_ / "in.jsonl";
        const fs::path out = dir_ / "out.jsonl";
        std::ofstream(in, std::ios::binary) << script;
        std::vector<std::string> args{binary};
        // Any extra arguments replace the default `--data-dir DIR/data` completely rather than
        // adding to it.
        if (extra_args.empty()) extra_args = {"--data-dir", (dir_ / "data").string()};
        args.insert(args.end(), extra_args.begin(), extra_args.end());

        const auto start = std::chrono::steady_clock::now();
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd_in = ::open(in.c_str(), O_RDONLY);
            int fd_out = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // 126 means the redirection files could not be opened and 127 that execv failed; the
            // parent sees either one as exit_code.
            if (fd_in < 0 || fd_out < 0) ::_exit(126);
            ::dup2(fd_in, 0);
            ::dup2(fd_out, 1);
            std::vector<char*> argv;
            // execv needs non-const char*; the child's copy of args outlives the call.
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(binary, argv.data());
            ::_exit(127);
        }
        DriverRun r;
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // A child killed by a signal reports -1.
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream output(out, std::ios::binary);
        // getline drops the newline, so each entry is one answer line without its terminator.
        for (std::string line; std::getline(output, line);) r.lines.push_back(line);
        return r;
    }

    std::string path(const char* name) const { return (dir_ / name).string(); }
    // The path as a JSON string literal, ready to embed in a script.
    std::string quoted(const char* name) const { return varn::json::dump(varn::json::Value(path(name))); }

    varn::testing::TempDir tmp_{"varn-invoke-test"};
    // Declared after tmp_, so it is initialised from an already created directory.
    const fs::path dir_ = tmp_.path();
};

}  // namespace
