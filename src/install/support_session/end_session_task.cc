#include "install/support_session/end_session_task.h"

#include "core/locations.h"
#include "core/text.h"
#include "install/support_session/support_files.h"
#include "install/service/tool_output.h"

namespace varo {

namespace {

std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

constexpr const char* kDefinitionName = "end-support-session-task.xml";

}  // namespace

std::string end_session_task_xml(std::string_view marker) {
  // `type nul >` creates or truncates: exactly what the banner would write itself.
  const std::string arguments = "/d /c type nul > \"" + std::string(marker) + "\"";
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
         "  <RegistrationInfo>\r\n"
         "    <Description>Ends the Varo one-time support session for the signed-in user: writes the "
         "end marker that the Varo agent acts on.</Description>\r\n"
         "    <SecurityDescriptor>" + std::string(kEndSessionTaskSddl) + "</SecurityDescriptor>\r\n"
         "  </RegistrationInfo>\r\n"
         "  <Principals>\r\n"
         "    <Principal id=\"System\"><UserId>S-1-5-18</UserId><RunLevel>HighestAvailable</RunLevel></Principal>\r\n"
         "  </Principals>\r\n"
         "  <Settings>\r\n"
         "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n"
         "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\r\n"
         "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\r\n"
         "    <AllowStartOnDemand>true</AllowStartOnDemand>\r\n"
         "    <Enabled>true</Enabled>\r\n"
         "    <Hidden>true</Hidden>\r\n"
         "    <ExecutionTimeLimit>PT1M</ExecutionTimeLimit>\r\n"
         "  </Settings>\r\n"
         "  <Actions Context=\"System\">\r\n"
         "    <Exec><Command>%windir%\\System32\\cmd.exe</Command><Arguments>" + xml_escaped(arguments) +
         "</Arguments></Exec>\r\n"
         "  </Actions>\r\n"
         "</Task>\r\n";
}

std::vector<std::string> end_session_task_run_args() { return {"/Run", "/TN", kEndSessionTaskName}; }

std::vector<std::string> end_session_task_delete_args() { return {"/Delete", "/TN", kEndSessionTaskName, "/F"}; }

std::string end_session_task_folder(System& sys) {
  return join_path(where::kDataDir, "end-session-task." + std::to_string(sys.host.process_id()));
}

Status register_end_session_task(System& sys) {
  const std::string marker = join_path(support_data_dir(sys.host), kEndMarkerName);
  // schtasks takes the definition only from a file, and runs it as SYSTEM: the file lies in a
  // folder no one else ever had a right on, held so that it cannot be swapped for another
  // folder until schtasks has read it.
  const std::string folder = end_session_task_folder(sys);
  auto held = sys.files.create_held_private_folder(folder);
  if (!held) return fail(std::move(held.error()).context("making " + folder));
  const std::string definition = join_path(folder, kDefinitionName);
  Result<CommandOutput> run = fail("not run");
  if (auto written = sys.files.write_file(definition, utf16le_with_bom(end_session_task_xml(marker))); !written)
    run = fail(std::move(written.error()).context("writing " + definition));
  else if (run = sys.processes.run_command("schtasks.exe",
                                           {"/Create", "/TN", kEndSessionTaskName, "/XML", definition, "/F"},
                                           kCreateNoWindow);
           !run)
    run = fail(std::move(run.error()).context("running schtasks.exe"));
  (void)sys.files.delete_file(definition);
  held->reset();
  (void)sys.files.remove_directory(folder);
  if (!run) return fail(std::move(run.error()));
  if (run->exit_code != 0)
    return fail("schtasks.exe /Create failed: " + output_text(*run));
  return {};
}

void remove_end_session_task(System& sys) {
  (void)sys.processes.run_command("schtasks.exe", end_session_task_delete_args(), kCreateNoWindow);
}

}  // namespace varo
