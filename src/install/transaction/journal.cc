/*
 * Turns the installer's step list into text and back, and keeps that text on disk. Journal::record
 * and amend change the entries in memory and then rewrite the whole file through write_atomically;
 * if the write fails, they take the in-memory change back. close deletes the file unless
 * leave_for_next_run was called. parse_journal reads format 2 (tab-separated key=value fields) and
 * format 1 (a space and an optional detail, with data filled in by format1_entry). It rejects a
 * missing final line break, carriage returns, an unknown header or step, and malformed or repeated
 * fields.
 */
#include "install/transaction/journal.h"

#include <algorithm>
#include <array>

#include "core/locations.h"
#include "core/text.h"
#include "startup/log.h"

namespace varo {

namespace {

// The header line is this prefix followed by the format number, e.g. "varo-installer journal 2".
constexpr std::string_view kFormatPrefix = "varo-installer journal ";

// One name per step, searched linearly in both directions. A step missing here would be written as
// "unknown" and could never be read back.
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

// Exact, case-sensitive match against the table.
std::optional<JournalStep> step_named(std::string_view name) {
  for (const auto& [step, text] : kStepNames)
    if (text == name) return step;
  return std::nullopt;
}

// Keeps empty parts: "a=1\t\tb=2" gives three parts, and parse_journal rejects the empty middle
// one because it has no '='. Text with no tab comes back as its only part.
std::vector<std::string_view> split_at_tabs(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t tab = text.find('\t', start);
    parts.push_back(text.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return parts;
    start = tab + 1;
  }
}

Error line_error(size_t index, std::string_view what) {
  return Error("line " + std::to_string(index + 1) + " of the journal " + std::string(what));
}

// A format-1 line: "step" or "step detail", the detail being the placed build's digest or
// "created". Its runs used the fixed paths, which are what its undo needs besides.
Result<JournalEntry> format1_entry(JournalStep step, std::string_view detail) {
  namespace key = journal_key;
  JournalEntry entry{step, {}};
  auto put = [&entry](std::string_view k, std::string_view v) { entry.data.emplace(std::string(k), std::string(v)); };
  // Only BuildPlaced and ServiceRegistered look at the detail. Other steps get their data from the
  // step alone, and a ServiceRegistered detail other than "created" adds nothing.
  switch (step) {
    case JournalStep::RecoveryActionsCleared:
      put(key::kRecovery, kFixedRecoveryActions);
      break;
    case JournalStep::BinaryBackedUp:
      put(key::kTarget, where::kAgentExe);
      put(key::kBackup, where::kAgentBackup);
      break;
    case JournalStep::BuildPlaced:
      put(key::kTarget, where::kAgentExe);
      // A bare "build-placed" line, with no separator, comes here with an empty detail and so
      // carries no digest.
      if (!detail.empty()) put(key::kSha256, detail);
      break;
    case JournalStep::ConfigSetAside:
    case JournalStep::Enrolling:
      put(key::kConfig, where::kAgentToml);
      put(key::kAside, where::kAgentTomlSetAside);
      break;
    case JournalStep::ServiceRegistered:
      if (detail == "created") put(key::kCreated, "yes");
      break;
    case JournalStep::ServiceStopped:
    case JournalStep::ServiceStarted:
    case JournalStep::Committed:
      break;
  }
  return entry;
}

}  // namespace

// The std::less<> comparator lets find take the view without building a string. The returned view
// lives as long as the entry's value.
std::string_view JournalEntry::value(std::string_view key) const {
  auto found = data.find(key);
  return found == data.end() ? std::string_view() : std::string_view(found->second);
}

std::string_view journal_step_name(JournalStep step) {
  for (const auto& [known, text] : kStepNames)
    if (known == step) return text;
  return "unknown";
}

bool journal_has(const std::vector<JournalEntry>& entries, JournalStep step) {
  return journal_find(entries, step) != nullptr;
}

// Searches from the end, so when a step repeats, its latest entry is the one returned.
const JournalEntry* journal_find(const std::vector<JournalEntry>& entries, JournalStep step) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (it->step == step) return &*it;
  return nullptr;
}

// Keys and values are written raw. Journal::record refuses those that would break a line, so the
// text parses back. The map writes keys in sorted order:
// "binary-backed-up\tbackup=...\ttarget=...".
std::string journal_text(const std::vector<JournalEntry>& entries) {
  std::string text(kFormatPrefix);
  text += std::to_string(kJournalFormat) + "\n";
  for (const JournalEntry& entry : entries) {
    text += journal_step_name(entry.step);
    for (const auto& [key, value] : entry.data) text += "\t" + key + "=" + value;
    text += "\n";
  }
  return text;
}

Result<JournalRead> parse_journal(std::string_view text) {
  // Written whole and renamed into place: a journal without its final line break was not
  // written by a run of this program.
  if (!text.ends_with('\n')) return fail("the journal does not end with a complete line");
  // Nor a carriage return, which splitting into lines would drop unseen.
  if (size_t cr = text.find('\r'); cr != std::string_view::npos) {
    const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(cr), '\n');
    return fail(line_error(static_cast<size_t>(line), "is malformed"));
  }
  const std::vector<std::string_view> lines = split_lines(text);
  JournalRead read;
  // Only the exact header lines match. Trailing text or another number leaves format at 0, which
  // fails just below.
  if (!lines.empty() && lines.front() == std::string(kFormatPrefix) + "1") read.format = 1;
  if (!lines.empty() && lines.front() == std::string(kFormatPrefix) + std::to_string(kJournalFormat))
    read.format = kJournalFormat;
  if (read.format == 0)
    return fail("the journal does not begin with \"" + std::string(kFormatPrefix) + "1\" or \"" +
                std::string(kFormatPrefix) + std::to_string(kJournalFormat) + "\"");
  // Starts at 1 to skip the header.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // The step name ends at the first separator, or at the end of the line when there is none.
    const char separator = read.format == 1 ? ' ' : '\t';
    const size_t end = line.find(separator);
    auto step = step_named(line.substr(0, end));
    if (!step) return fail(line_error(i, "names no known step"));
    const std::string_view rest = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
    // A separator with nothing after it, e.g. "committed\t", is malformed rather than read as an
    // entry with no data.
    if (end != std::string_view::npos && rest.empty()) return fail(line_error(i, "is malformed"));
    if (read.format == 1) {
      auto entry = format1_entry(*step, rest);
      if (!entry) return std::unexpected(std::move(entry.error()));
      read.entries.push_back(std::move(*entry));
      continue;
    }
    JournalEntry entry{*step, {}};
    if (!rest.empty())
      for (std::string_view field : split_at_tabs(rest)) {
        const size_t equals = field.find('=');
        // The key must not be empty, so "=x" and "x" fail. Only the first '=' splits the field, so
        // a value may hold '=' or be empty.
        if (equals == 0 || equals == std::string_view::npos) return fail(line_error(i, "is malformed"));
        // A key repeated on one line fails: emplace keeps the first value and reports that nothing
        // was inserted.
        if (!entry.data.emplace(std::string(field.substr(0, equals)), std::string(field.substr(equals + 1))).second)
          return fail(line_error(i, "is malformed"));
      }
    read.entries.push_back(std::move(entry));
  }
  return read;
}

Status write_atomically(System& sys, std::string_view path, std::string_view bytes) {
  // The temporary file sits beside the target: "installer.journal" is written as
  // "installer.journal.tmp" and then renamed.
  const std::string temp = std::string(path) + ".tmp";
  // Made new, never reused: a stale one (a cut-off write) goes first, and a name someone else
  // takes in between fails the write rather than lending the journal their file.
  (void)sys.files.delete_file(temp);
  auto file = sys.files.create_new_file(temp);
  if (!file) return fail(std::move(file.error()).context("writing " + temp));
  // Each step runs only after the one before it succeeded, but close always runs. A close error is
  // kept only when the write and flush both succeeded, so the first failure is the one reported.
  Status written = (*file)->write(bytes);
  if (written) written = (*file)->flush();
  Status closed = (*file)->close();
  if (written && !closed) written = std::move(closed);
  if (!written) {
    (void)sys.files.delete_file(temp);
    return fail(std::move(written.error()).context("writing " + temp));
  }
  // When the rename fails, path keeps its old content and the temporary file is removed.
  if (auto renamed = sys.files.rename_replace(temp, path); !renamed) {
    (void)sys.files.delete_file(temp);
    return fail(std::move(renamed.error()).context("replacing " + std::string(path)));
  }
  return {};
}

Journal::Journal(System& sys, std::string path) : sys_(sys), path_(std::move(path)) {}

// Every datum is checked before any state changes. A key may not hold a tab, a line break or '=';
// a value may not hold a tab or a line break.
Status Journal::record(JournalStep step, std::map<std::string, std::string, std::less<>> data) {
  for (const auto& [key, value] : data)
    if (key.find_first_of("\t\n\r=") != std::string::npos || value.find_first_of("\t\n\r") != std::string::npos)
      return fail("recording the step " + std::string(journal_step_name(step)) +
                  " in the installer's journal: its " + key + " cannot be written in a journal line");
  // The entry is pushed first so that journal_text includes it. It is popped again if the write
  // fails, so entries_ matches the last text written.
  entries_.push_back({step, std::move(data)});
  if (auto written = write_atomically(sys_, path_, journal_text(entries_)); !written) {
    entries_.pop_back();
    return fail(std::move(written.error()).context("recording the step " + std::string(journal_step_name(step)) +
                                                   " in the installer's journal"));
  }
  // Set by the first successful write. Before that, close has nothing to delete.
  on_disk_ = true;
  return {};
}

void Journal::amend(JournalStep step, std::string_view key, std::string value) {
  auto entry = std::find_if(entries_.rbegin(), entries_.rend(), [step](const JournalEntry& e) { return e.step == step; });
  // With no entry of the step, nothing is written and nothing is logged.
  if (entry == entries_.rend()) return;
  // A copy of the whole map, so a failed write restores the entry exactly, also when the key was
  // new to it.
  const auto before = entry->data;
  entry->data[std::string(key)] = std::move(value);
  if (auto written = write_atomically(sys_, path_, journal_text(entries_)); !written) {
    entry->data = before;
    log::warn("could not add to the step " + std::string(journal_step_name(step)) + " in the installer's journal",
              {log::Field::error("error", written.error())});
  }
}

void Journal::close() {
  // Nothing to do when no write ever succeeded, or when the journal was left for the next run.
  if (!on_disk_ || left_) return;
  if (auto removed = sys_.files.delete_file(path_); !removed)
    log::warn("could not remove the installer's journal " + path_ + " (non-fatal)",
              {log::Field::error("error", removed.error())});
  // Cleared even when the delete failed, so a second close does not try again.
  on_disk_ = false;
}

}  // namespace varo
