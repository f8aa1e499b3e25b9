// Runs a program to its end for a test: arguments without a shell, output captured, a time limit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace corvane::test {

struct ProcessResult
{
    int exitCode = -1; // -1 when killed by a signal or the time limit
    bool timedOut = false;
    std::string out;
    std::string err;
};

// The current environment with extraEnv's "NAME=value" entries in place of variables of the same name.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extraEnv);
// What exec takes: a pointer to each string, then a null. The strings must outlive it.
std::vector<char*> ExecArray(std::vector<std::string>& strings);

// Runs args[0] (looked up in PATH) with the current environment plus extraEnv ("NAME=value"), whose entries
// replace variables of the same name.
ProcessResult RunProcess(const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60),
                         const std::vector<std::string>& extraEnv = {},
                         const std::string& input = {});

// Makes a game's copy with the packer: program, configuration, icon and save folder or archive, written to out.
ProcessResult PackCopy(const std::string& packer,
                       const std::string& program,
                       const std::string& config,
                       const std::string& icon,
                       const std::string& save,
                       const std::string& out);

} // namespace corvane::test
