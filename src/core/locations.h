// The product's fixed Windows locations and names. They are not settings: the one place
// the code learns them, so the fake Windows of the tests lays out the same tree.
#pragma once

namespace varo::where {

inline constexpr const char* kInstallDir = R"(C:\Program Files\Varo)";
inline constexpr const char* kAgentExe = R"(C:\Program Files\Varo\varo-agent.exe)";
inline constexpr const char* kAgentBackup = R"(C:\Program Files\Varo\varo-agent.exe.old)";
inline constexpr const char* kAgentParked = R"(C:\Program Files\Varo\varo-agent.exe.new)";
inline constexpr const char* kSupportExe = R"(C:\Program Files\Varo\varo-support.exe)";
// Downloads are staged here: only administrators can write below the install folder, and a
// staged build is on its target's volume and takes that folder's permissions.
inline constexpr const char* kStagingDir = R"(C:\Program Files\Varo\staging)";
inline constexpr const char* kStagingDirName = "staging";
inline constexpr const char* kDataDir = R"(C:\ProgramData\Varo)";
inline constexpr const char* kAgentToml = R"(C:\ProgramData\Varo\agent.toml)";
// Where an update keeps the enrolled configuration until the new build runs.
inline constexpr const char* kAgentTomlSetAside = R"(C:\ProgramData\Varo\agent.toml.old)";
inline constexpr const char* kAgentLog = R"(C:\ProgramData\Varo\agent.log)";
inline constexpr const char* kInstallerLog = R"(C:\ProgramData\Varo\installer.log)";
// What a run is changing, for the next run to finish when this one is cut off.
inline constexpr const char* kInstallerJournal = R"(C:\ProgramData\Varo\installer.journal)";
// The machine lock's file: `hold_machine_lock("VaroInstallerRun")` keeps it open without sharing.
inline constexpr const char* kInstallerLockFile = R"(C:\ProgramData\Varo\VaroInstallerRun.lock)";

inline constexpr const char* kServiceName = "VaroAgent";
inline constexpr const char* kServiceDisplayName = "Varo Agent Service";
inline constexpr const char* kAgentImage = "varo-agent.exe";
// The file names of the backup, the parked failed build and the banner's copy of the installer
// (the images the leftover sweep looks for; the paths above are these in kInstallDir).
inline constexpr const char* kAgentBackupImage = "varo-agent.exe.old";
inline constexpr const char* kAgentParkedImage = "varo-agent.exe.new";
inline constexpr const char* kSupportImage = "varo-support.exe";
inline constexpr const char* kRunValueName = "VaroAdHocSupport";
inline constexpr const char* kUserAgent = "varo-installer/" VARO_VERSION;  // VARO_VERSION: CMakeLists.txt

}  // namespace varo::where
