// A fake machine with a service manager and the installer log set up, for the tests of
// service control, process control, cleanup and diagnostics.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/locations.h"
#include "fake_scm.h"
#include "fake_windows.h"
#include "recording_sink.h"
#include "startup/log.h"

namespace varo::testing {

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::reset_for_tests();
    log::setup(sys);
    fw.out.clear();
  }
  void TearDown() override { log::reset_for_tests(); }

  // Standard output without the logger's console lines (they start with an ANSI escape).
  std::string printed() const {
    std::string text;
    size_t start = 0;
    while (start < fw.out.size()) {
      size_t end = fw.out.find('\n', start);
      end = end == std::string::npos ? fw.out.size() : end + 1;
      if (fw.out[start] != '\x1b') text += fw.out.substr(start, end - start);
      start = end;
    }
    return text;
  }

  // The installer log's lines with the leading timestamp and its space removed (continuation
  // lines of a multi-line value have none and stay whole).
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::string text = fw.file(where::kInstallerLog).value_or("");
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      bool stamped = line.size() > 27 && line[26] == 'Z' && line[27] == ' ';
      lines.push_back(stamped ? line.substr(28) : line);
      start = end + 1;
    }
    return lines;
  }

  // Answers one program with a fixed output, ahead of the service manager.
  void answer(const std::string& program, CommandOutput out) {
    fw.command_handlers.insert(fw.command_handlers.begin(),
                               [program, out](const RecordedCommand& cmd) -> std::optional<Result<CommandOutput>> {
                                 if (cmd.program != program) return std::nullopt;
                                 return Result<CommandOutput>(out);
                               });
  }

  std::vector<std::vector<std::string>> argv_of(const std::string& program) const {
    std::vector<std::vector<std::string>> all;
    for (const auto& cmd : fw.commands)
      if (cmd.program == program) all.push_back(cmd.args);
    return all;
  }

  FakeWindows fw;
  FakeScm scm{fw};
  System sys = fw.system();
  RecordingSink sys_progress{sys};
};

}  // namespace varo::testing
