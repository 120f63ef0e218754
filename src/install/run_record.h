// The record of a run in the installer log, for support to read after the fact: one line when
// the run starts, every progress line, and the result line scripts read. Written to the log
// file only; the console shows these texts in their own form already.
#pragma once

#include <string_view>

#include "install/progress.h"
#include "platform/ports.h"
#include "startup/settings.h"

namespace varo {

// Version, front end, elevation, server, site and the key's length; never the key.
void record_run_start(System& sys, const InstallSettings& settings);

// The result line on standard output, and the same line in the log.
void print_result_line(System& sys, std::string_view line);

// Passes everything on to `inner` and keeps each progress line in the log.
class RecordedProgress : public ProgressSink {
 public:
  explicit RecordedProgress(ProgressSink& inner) : inner_(inner) {}
  void line(std::string_view text) override;
  void stage_started(InstallStage stage) override { inner_.stage_started(stage); }
  void stage_finished(InstallStage stage, bool succeeded) override { inner_.stage_finished(stage, succeeded); }

 private:
  ProgressSink& inner_;
};

}  // namespace varo
