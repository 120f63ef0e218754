#include "install/transaction/journal.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "startup/log.h"

namespace varo {

namespace {

constexpr std::string_view kFormatLine = "varo-installer journal 1";

constexpr std::array<std::pair<JournalStep, std::string_view>, 9> kStepNames = {{
    {JournalStep::RecoveryActionsCleared, "recovery-actions-cleared"},
    {JournalStep::ServiceStopped, "service-stopped"},
    {JournalStep::BinaryBackedUp, "binary-backed-up"},
    {JournalStep::BuildPlaced, "build-placed"},
    {JournalStep::ConfigSetAside, "config-set-aside"},
    {JournalStep::Enrolling, "enrolling"},
    {JournalStep::ServiceRegistered, "service-registered"},
    {JournalStep::ServiceStarted, "service-started"},
    {JournalStep::Committed, "committed"},
}};

std::optional<JournalStep> step_named(std::string_view name) {
  for (const auto& [step, text] : kStepNames)
    if (text == name) return step;
  return std::nullopt;
}

}  // namespace

std::string_view journal_step_name(JournalStep step) {
  for (const auto& [known, text] : kStepNames)
    if (known == step) return text;
  return "unknown";
}

std::string journal_text(const std::vector<JournalEntry>& entries) {
  std::string text(kFormatLine);
  text += "\n";
  for (const JournalEntry& entry : entries) {
    text += journal_step_name(entry.step);
    if (!entry.detail.empty()) text += " " + entry.detail;
    text += "\n";
  }
  return text;
}

Result<std::vector<JournalEntry>> parse_journal(std::string_view text) {
  // Written whole and renamed into place: a journal without its final line break was not
  // written by a run of this program.
  if (!text.ends_with('\n')) return fail("the journal does not end with a complete line");
  // Nor a carriage return, which splitting into lines would drop unseen.
  if (size_t cr = text.find('\r'); cr != std::string_view::npos) {
    const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(cr), '\n') + 1;
    return fail("line " + std::to_string(line) + " of the journal is malformed");
  }
  const std::vector<std::string_view> lines = split_lines(text);
  if (lines.empty() || lines.front() != kFormatLine)
    return fail("the journal does not begin with \"" + std::string(kFormatLine) + "\"");
  std::vector<JournalEntry> entries;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t space = line.find(' ');
    std::string_view name = line.substr(0, space);
    auto step = step_named(name);
    if (!step) return fail("line " + std::to_string(i + 1) + " of the journal names no known step");
    std::string detail = space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1));
    if (space != std::string_view::npos && detail.empty())
      return fail("line " + std::to_string(i + 1) + " of the journal is malformed");
    entries.push_back({*step, std::move(detail)});
  }
  return entries;
}

Status write_atomically(System& sys, std::string_view path, std::string_view bytes) {
  const std::string temp = std::string(path) + ".tmp";
  // Made new, never reused: a stale one (a cut-off write) goes first, and a name someone else
  // takes in between fails the write rather than lending the journal their file.
  (void)sys.files.delete_file(temp);
  auto file = sys.files.create_new_file(temp);
  if (!file) return fail(std::move(file.error()).context("writing " + temp));
  Status written = (*file)->write(bytes);
  if (written) written = (*file)->flush();
  Status closed = (*file)->close();
  if (written && !closed) written = std::move(closed);
  if (!written) {
    (void)sys.files.delete_file(temp);
    return fail(std::move(written.error()).context("writing " + temp));
  }
  if (auto renamed = sys.files.rename_replace(temp, path); !renamed) {
    (void)sys.files.delete_file(temp);
    return fail(std::move(renamed.error()).context("replacing " + std::string(path)));
  }
  return {};
}

Journal::Journal(System& sys, std::string path) : sys_(sys), path_(std::move(path)) {}

Status Journal::record(JournalStep step, std::string detail) {
  entries_.push_back({step, std::move(detail)});
  if (auto written = write_atomically(sys_, path_, journal_text(entries_)); !written) {
    entries_.pop_back();
    return fail(std::move(written.error()).context("recording the step " + std::string(journal_step_name(step)) +
                                                   " in the installer's journal"));
  }
  on_disk_ = true;
  return {};
}

bool Journal::has(JournalStep step) const { return find(step) != nullptr; }

const JournalEntry* Journal::find(JournalStep step) const {
  for (const JournalEntry& entry : entries_)
    if (entry.step == step) return &entry;
  return nullptr;
}

void Journal::close() {
  if (!on_disk_ || left_) return;
  if (auto removed = sys_.files.delete_file(path_); !removed)
    log::warn("could not remove the installer's journal " + path_ + " (non-fatal)",
              {log::Field::error("error", removed.error())});
  on_disk_ = false;
}

}  // namespace varo
