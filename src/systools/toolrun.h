#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lines.h"

namespace freeport {

// A system tool started by full path from the platform's tool directory, never
// by search, with its arguments passed exactly and its standard output on a
// pipe of ours; standard input and standard error are the program's own. It
// runs in a process group of its own, so that a Ctrl+C meant for us does not
// stop it half-way. Destruction closes the pipe and lets the tool go without
// waiting for it.
class ToolRun {
public:
    // Which of the tool's outputs comes to us; with Stderr, its standard
    // output goes nowhere and its standard error is ours to read.
    enum class Read { Stdout, Stderr };

    // Throws OsError when the tool cannot be started.
    ToolRun(std::string_view tool, const std::vector<std::string>& args, Read read = Read::Stdout);
    ~ToolRun();
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    // One complete line of the tool's output in UTF-8 into `line`; false at
    // end of output. An unterminated last line is not returned.
    bool readLine(std::string& line);
    // After readLine() has said the end: a last line without its break, which
    // a message may have.
    std::optional<std::string> unterminated();
    // Closes our end of the pipe; a tool still writing then fails instead of
    // blocking.
    void closeOutput();
    // Reading stops at `deadline` whatever the tool does: readLine() then says
    // the end, and expired() says why.
    void setDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
    bool expired() const { return expired_; }
    // The time left until the deadline, none once it has passed; `otherwise`
    // where there is no deadline.
    std::chrono::milliseconds left(std::chrono::milliseconds otherwise) const;
    // Waits for the tool to end, and ends it once `limit` has passed: its exit
    // status, or nothing when it did not exit by itself.
    std::optional<unsigned long> wait(std::chrono::milliseconds limit);

private:
    std::string readChunk();
    // From the tool's encoding to UTF-8, in place.
    void decode(std::string& line);

    struct Process;
    std::unique_ptr<Process> process_;
    [[maybe_unused]] Read read_;  // decoding depends on it on some platforms
    LineSplitter lines_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool expired_ = false;
};

}  // namespace freeport
