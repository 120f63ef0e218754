#include "core/command_line.h"

#include <gtest/gtest.h>

#include <set>

#include "core/text.h"

namespace varo {
namespace {

// The Microsoft C runtime's reading of the arguments after the program name (the rules
// CommandLineToArgvW shares): 2n backslashes and a quote give n backslashes and toggle quoting;
// 2n+1 backslashes and a quote give n backslashes and a literal quote; inside quotes "" is a
// literal quote; other backslashes are literal.
std::vector<std::string> parse_arguments(std::string_view line) {
  // Skip the quoted program name.
  size_t i = 0;
  if (i < line.size() && line[i] == '"') {
    i = line.find('"', 1);
    i = i == std::string_view::npos ? line.size() : i + 1;
  }
  std::vector<std::string> args;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

TEST(QuoteArgument, FollowsTheCRuntimeRules) {
  struct Case {
    const char* name;
    std::string arg;
    std::string quoted;
  } cases[] = {
      {"plain word", "query", "query"},
      {"empty", "", R"("")"},
      {"space", "Varo Agent Service", R"("Varo Agent Service")"},
      {"tab", "a\tb", "\"a\tb\""},
      {"trailing backslash, unquoted", R"(C:\Varo\)", R"(C:\Varo\)"},
      {"trailing backslashes, quoted", R"(C:\Program Files\Varo\\)", R"("C:\Program Files\Varo\\\\")"},
      {"lone quote", "\"", R"(\")"},
      {"lone backslash", "\\", "\\"},
      {"backslash before quote", R"(a\"b)", R"(a\\\"b)"},
      {"two backslashes before quote", R"(a\\"b)", R"(a\\\\\"b)"},
      {"quotes inside spaces", R"(say "hi")", R"("say \"hi\"")"},
      {"backslashes not before a quote", R"(C:\a\\b)", R"(C:\a\\b)"},
      {"the service command line", R"("C:\Program Files\Varo\varo-agent.exe" service)",
       R"("\"C:\Program Files\Varo\varo-agent.exe\" service")"},
      {"non-ASCII", "Z\xC3\xBCrich", "Z\xC3\xBCrich"},
      {"newline is not a separator", "a\nb", "a\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote_argument(c.arg), c.quoted);
  }
}

TEST(BuildCommandLine, QuotesTheProgramAndEachArgument) {
  EXPECT_EQ(build_command_line("sc.exe", {"query", "VaroAgent"}), R"("sc.exe" query VaroAgent)");
  EXPECT_EQ(build_command_line("sc.exe", {"create", "VaroAgent", "binPath=",
                                          R"("C:\Program Files\Varo\varo-agent.exe" service)", "start=",
                                          "auto", "DisplayName=", "Varo Agent Service"}),
            R"("sc.exe" create VaroAgent binPath= "\"C:\Program Files\Varo\varo-agent.exe\" service" start= auto DisplayName= "Varo Agent Service")");
  EXPECT_EQ(build_command_line("tasklist.exe", {}), R"("tasklist.exe")");
}

// cmd.exe strips the first and the last quote after /C and runs the rest as typed.
TEST(BuildCommandLine, GivesCmdItsCommandTextAsWritten) {
  EXPECT_EQ(build_command_line("cmd.exe", {"/C", "handle.exe -a \"C:\\Program Files\\Varo\\varo-agent.exe\" 2>nul"}),
            R"("cmd.exe" /C "handle.exe -a "C:\Program Files\Varo\varo-agent.exe" 2>nul")");
  EXPECT_EQ(build_command_line("cmd.exe", {"/C", "openfiles /query /fo csv /v 2>nul | findstr /I \"varo-agent.exe\""}),
            R"("cmd.exe" /C "openfiles /query /fo csv /v 2>nul | findstr /I "varo-agent.exe"")");
  EXPECT_EQ(build_command_line(R"(C:\Windows\System32\CMD.EXE)", {"/c", "exit 0"}),
            R"("C:\Windows\System32\CMD.EXE" /c "exit 0")");
  // Other programs, and cmd.exe's own switches before /C, keep the C runtime's quoting.
  EXPECT_EQ(build_command_line("cmd.exe", {"/S", "a \"b\""}), R"("cmd.exe" /S "a \"b\"")");
  EXPECT_EQ(build_command_line("cmdx.exe", {"/C", "a \"b\""}), R"("cmdx.exe" /C "a \"b\"")");
}

TEST(BuildCommandLine, EveryArgumentComesBackUnchanged) {
  const std::vector<std::string> hard = {
      "", " ", "\"", "\\", "\\\\", "\\\"", "\"\"", "a b\\", "a b\\\\", "\\\\server\\share\\",
      "\"C:\\Program Files\\Varo\\varo-agent.exe\" service", "x\"y z\"\\", "tab\there",
      "trailing space ", " leading", "\\\"\\\"\\", "end\\\\\"", "\xC3\xA9t\xC3\xA9 \\"};
  // Each on its own and all together: a mistake in one argument shifts the ones after it.
  for (const auto& arg : hard) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(parse_arguments(build_command_line("probe.exe", {arg})), std::vector<std::string>{arg});
  }
  EXPECT_EQ(parse_arguments(build_command_line("probe.exe", hard)), hard);
}

TEST(SplitSearchPath, KeepsAbsoluteDirectoriesOnly) {
  EXPECT_EQ(split_search_path(R"(C:\Windows\system32;;.;bin;"C:\Program Files\Tools"; D:\x ;\\srv\share\bin;C:)"),
            (std::vector<std::string>{R"(C:\Windows\system32)", R"(C:\Program Files\Tools)", R"(D:\x)",
                                      R"(\\srv\share\bin)"}));
  EXPECT_TRUE(split_search_path("").empty());
}

TEST(ResolveProgram, SystemDirectoriesComeFirstAndBareNamesGetExe) {
  const std::vector<std::string> dirs = {R"(C:\Windows\system32)", R"(C:\Windows)", R"(C:\Tools)",
                                         R"(C:\Users\admin\Downloads)"};
  const std::set<std::string> existing = {
      ascii_lower(R"(C:\Windows\system32\sc.exe)"), ascii_lower(R"(C:\Tools\sc.exe)"),
      ascii_lower(R"(C:\Users\admin\Downloads\sc.exe)"), ascii_lower(R"(C:\Tools\handle.exe)"),
      ascii_lower(R"(C:\Windows\system32\more.com)"), ascii_lower(R"(C:\Windows\regedit.exe)")};
  auto exists = [&](const std::string& path) { return existing.count(ascii_lower(path)) > 0; };
  struct Case {
    const char* name;
    std::string program;
    std::optional<std::string> found;
  } cases[] = {
      {"system directory wins over PATH", "sc.exe", R"(C:\Windows\system32\sc.exe)"},
      {"Windows directory second", "regedit.exe", R"(C:\Windows\regedit.exe)"},
      {"PATH last, .exe appended", "handle", R"(C:\Tools\handle.exe)"},
      {"an extension is kept", "more.com", R"(C:\Windows\system32\more.com)"},
      {"not found", "powershell.exe", std::nullopt},
      {"backslash: used unchanged", R"(C:\Program Files\Varo\varo-agent.exe)",
       R"(C:\Program Files\Varo\varo-agent.exe)"},
      {"slash: used unchanged", "./sc.exe", "./sc.exe"},
      {"empty name", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_program(c.program, dirs, exists), c.found);
  }
}

TEST(DecodeOutput, ReplacesEachMaximalInvalidSequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"ASCII", "STATE : 4 RUNNING\r\n", "STATE : 4 RUNNING\r\n"},
      {"valid two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"legacy code page byte (CP850 u-umlaut)", "Zugriff verweigert \x81", "Zugriff verweigert " + fffd},
      {"digits around a bad byte survive", "1060\xFF:", "1060" + fffd + ":"},
      {"truncated at the end", "ok\xE2\x82", "ok" + fffd},
      {"truncated four-byte at the end", "\xF0\x9F\x98", fffd},
      {"truncated before ASCII", "\xE2\x82" "A", fffd + "A"},
      {"lone continuation bytes", "\x80\xBF", fffd + fffd},
      {"overlong two-byte", "\xC0\xAF", fffd + fffd},
      {"overlong three-byte", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", fffd + fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"F5 and above are never valid", "\xF5\xFE\xFF", fffd + fffd + fffd},
      {"NUL is kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_output(c.bytes), c.text);
  }
}

TEST(AsciiLower, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("[SC] OpenService FAILED 1060: \xC3\x84RGER"), "[sc] openservice failed 1060: \xC3\x84rger");
}

}  // namespace
}  // namespace varo
